// Win32 comm probe: how a program learns that bytes arrived on a COM port,
// how soon and at what CPU cost, and what the comm calls return when the
// adapter goes away or a port cannot be opened. It polls a drive at address
// 1 (the tool's poll request; the drive answers 57 bytes) once per cycle and
// prints one line of figures. Made to decide how the Win32 serial back-end
// receives; see README.md for running it under Wine and on Windows.
//   win32-comm-probe PORT METHOD [REQUESTS [CYCLE_MS [ARG]]]    (200, 50, 0)
// METHOD, ways to learn that bytes arrived:
//   poll     synchronous ReadFile with ReadIntervalTimeout=MAXDWORD, totals 0
//            (returns at once), every ARG ms (default 1)
//   inque    ClearCommError's cbInQue every ARG ms, ReadFile once the answer is in
//   event    SetCommMask(EV_RXCHAR), overlapped WaitCommEvent, WaitForSingleObject,
//            then ClearCommError and a ReadFile of cbInQue bytes
//   block    overlapped ReadFile of the bytes still due, ReadIntervalTimeout=ARG
//            ms (default 5), ReadTotalTimeoutConstant=500
//   chunk    overlapped ReadFile of up to 256 bytes, ReadIntervalTimeout=ARG ms
//            (default 1), ReadTotalTimeoutConstant=500
//   anybyte  overlapped ReadFile, interval and multiplier MAXDWORD, constant 500
//            (documented as "return at the first byte")
//   syncthread  a worker blocks in a synchronous ReadFile while the main thread
//            writes: how long each WriteFile takes
// and what the calls return:
//   open     CreateFileW and the comm state calls; prints any error
//   hold     open and keep the port open for ARG ms
//   unplug   poll through an overlapped handle until the line goes away (for
//            ARG cycles of 20 ms), then print what reads and waits do after it
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned char request[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1A, 0xC4, 0x01};
const DWORD answer_size = 57;

double now_ms()
{
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return 1000.0 * double(c.QuadPart) / double(freq.QuadPart);
}

double cpu_ms()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME t) { return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0; };
    return ms(kernel) + ms(user);
}

std::wstring device_name(const char *port)
{
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) != 0)
        name = "\\\\.\\" + name;
    return std::wstring(name.begin(), name.end());
}

HANDLE open_port(const char *port, bool overlapped)
{
    HANDLE h = CreateFileW(device_name(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("open_error=%lu\n", GetLastError());
        return h;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        std::printf("getcommstate_error=%lu filetype=%lu\n", GetLastError(), GetFileType(h));
    dcb.BaudRate = CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    if (!SetCommState(h, &dcb))
        std::printf("setcommstate_error=%lu\n", GetLastError());
    return h;
}

void set_timeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    if (!SetCommTimeouts(h, &t))
        std::printf("setcommtimeouts_error=%lu\n", GetLastError());
}

// Overlapped or not, waits for the write to finish.
bool write_request(HANDLE h, bool overlapped)
{
    DWORD done = 0;
    if (!overlapped)
        return WriteFile(h, request, sizeof request, &done, nullptr) && done == sizeof request;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = WriteFile(h, request, sizeof request, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok && done == sizeof request;
}

// ReadFile of up to size bytes: the count, or minus the error. An overlapped
// read still pending after 2 s is cancelled and counts as WAIT_TIMEOUT: some
// timeout settings never complete under Wine.
long read_some(HANDLE h, bool overlapped, unsigned char *buf, DWORD size)
{
    DWORD got = 0;
    if (!overlapped)
        return ReadFile(h, buf, size, &got, nullptr) ? long(got) : -long(GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = ReadFile(h, buf, size, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, 2000) != WAIT_OBJECT_0) {
            CancelIoEx(h, &ov);
            GetOverlappedResult(h, &ov, &got, TRUE);
            CloseHandle(ov.hEvent);
            return -long(WAIT_TIMEOUT);
        }
        ok = GetOverlappedResult(h, &ov, &got, FALSE);
    }
    DWORD err = GetLastError();
    CloseHandle(ov.hEvent);
    return ok ? long(got) : -long(err);
}

struct Figures {
    std::vector<double> latency;
    int lost = 0;
    int errors = 0;
    DWORD last_error = 0;
    long wakeups = 0;
};

void print_figures(const char *method, Figures &f, double seconds, double cpu)
{
    std::sort(f.latency.begin(), f.latency.end());
    auto at = [&](double q) { return f.latency.empty() ? -1.0 : f.latency[size_t(q * (f.latency.size() - 1))]; };
    std::printf("method=%s answers=%zu lost=%d errors=%d last_error=%lu median_ms=%.2f p95_ms=%.2f max_ms=%.2f min_ms=%.2f "
                "wakeups_per_s=%.0f cpu_percent=%.2f\n",
                method, f.latency.size(), f.lost, f.errors, f.last_error, at(0.5), at(0.95), f.latency.empty() ? -1 : f.latency.back(),
                at(0), f.wakeups / seconds, 100.0 * cpu / (seconds * 1000.0));
}

// One request per cycle; receive(deadline) returns the time the answer was
// complete, or a negative number.
template <typename Receive>
int run_cycles(const char *method, HANDLE h, bool overlapped, int requests, int cycle_ms, Figures &f, Receive receive)
{
    double t_start = now_ms(), c_start = cpu_ms();
    for (int i = 0; i < requests; ++i) {
        double cycle_start = t_start + double(i) * cycle_ms;
        PurgeComm(h, PURGE_RXCLEAR);
        if (!write_request(h, overlapped)) {
            std::printf("write_error=%lu\n", GetLastError());
            ++f.errors;
            break;
        }
        double sent = now_ms();
        double done = receive(cycle_start + cycle_ms - 2);
        if (done < 0)
            ++f.lost;
        else
            f.latency.push_back(done - sent);
        double left = cycle_start + cycle_ms - now_ms();
        if (left > 0)
            Sleep(DWORD(left));
    }
    print_figures(method, f, (now_ms() - t_start) / 1000.0, cpu_ms() - c_start);
    return 0;
}

int run(const char *port, const std::string &method, int requests, int cycle_ms, int arg)
{
    Figures f;
    if (method == "open") {
        HANDLE h = open_port(port, false);
        if (h != INVALID_HANDLE_VALUE)
            std::printf("open=ok\n");
        return 0;
    }
    if (method == "hold") {
        HANDLE h = open_port(port, false);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        Sleep(DWORD(arg));
        CloseHandle(h);
        return 0;
    }
    if (method == "poll" || method == "inque") {
        int every = arg > 0 ? arg : 1;
        bool inque = method == "inque";
        timeBeginPeriod(1);
        HANDLE h = open_port(port, false);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        set_timeouts(h, MAXDWORD, 0, 0);
        return run_cycles(method.c_str(), h, false, requests, cycle_ms, f, [&](double deadline) -> double {
            DWORD have = 0;
            double done = -1;
            unsigned char buf[256];
            while (now_ms() < deadline) {
                ++f.wakeups;
                if (inque) {
                    COMSTAT st{};
                    DWORD errs = 0;
                    if (!ClearCommError(h, &errs, &st)) {
                        ++f.errors;
                        return done;
                    }
                    if (done < 0 && st.cbInQue >= answer_size) {
                        read_some(h, false, buf, sizeof buf);
                        done = now_ms();
                    }
                } else {
                    long got = read_some(h, false, buf, sizeof buf);
                    if (got < 0) {
                        ++f.errors;
                        return done;
                    }
                    have += DWORD(got);
                    if (done < 0 && have >= answer_size)
                        done = now_ms();
                }
                Sleep(DWORD(every));
            }
            return done;
        });
    }
    if (method == "event") {
        HANDLE h = open_port(port, true);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        set_timeouts(h, MAXDWORD, 0, 0);
        if (!SetCommMask(h, EV_RXCHAR))
            std::printf("setcommmask_error=%lu\n", GetLastError());
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        long aborted = 0;
        int rc = run_cycles("event", h, true, requests, cycle_ms, f, [&](double deadline) -> double {
            DWORD have = 0;
            unsigned char buf[256];
            while (now_ms() < deadline) {
                // What is waiting is read at once; an overlapped ReadFile of
                // more than that stays pending under Wine whatever the timeouts.
                COMSTAT st{};
                DWORD errs = 0;
                if (!ClearCommError(h, &errs, &st)) {
                    ++f.errors;
                    return -1;
                }
                if (st.cbInQue > 0) {
                    long got = read_some(h, true, buf, std::min<DWORD>(st.cbInQue, sizeof buf));
                    if (got > 0)
                        have += DWORD(got);
                    if (have >= answer_size)
                        return now_ms();
                    continue;
                }
                // Bytes that came before the wait was armed raise no event,
                // hence the look at cbInQue first.
                DWORD mask = 0, n = 0;
                ResetEvent(ov.hEvent);
                BOOL r = WaitCommEvent(h, &mask, &ov);
                if (!r && GetLastError() == ERROR_IO_PENDING) {
                    DWORD wait = DWORD(std::max(1.0, deadline - now_ms()));
                    if (WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0) {
                        // Ended by SetCommMask, as a back-end stopping its wait would.
                        SetCommMask(h, EV_RXCHAR);
                        GetOverlappedResult(h, &ov, &n, TRUE);
                        return -1;
                    }
                    r = GetOverlappedResult(h, &ov, &n, FALSE);
                }
                if (!r && GetLastError() == ERROR_OPERATION_ABORTED)
                    ++aborted;
                ++f.wakeups;
            }
            return -1;
        });
        std::printf("event_completions_aborted=%ld\n", aborted);
        return rc;
    }
    if (method == "chunk") {
        // Knowing nothing of frames: reads of up to 256 bytes that end ARG ms
        // after the last byte, or after 500 ms of silence.
        HANDLE h = open_port(port, true);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        set_timeouts(h, DWORD(arg > 0 ? arg : 1), 0, 500);
        return run_cycles("chunk", h, true, requests, cycle_ms, f, [&](double deadline) -> double {
            DWORD have = 0;
            unsigned char buf[256];
            while (now_ms() < deadline) {
                long got = read_some(h, true, buf, sizeof buf);
                ++f.wakeups;
                if (got == -long(ERROR_TIMEOUT))
                    continue;
                if (got < 0) {
                    ++f.errors;
                    f.last_error = DWORD(-got);
                    return -1;
                }
                have += DWORD(got);
                if (have >= answer_size)
                    return now_ms();
            }
            return -1;
        });
    }
    if (method == "block" || method == "anybyte") {
        HANDLE h = open_port(port, true);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        bool any = method == "anybyte";
        if (any)
            set_timeouts(h, MAXDWORD, MAXDWORD, 500);
        else
            set_timeouts(h, DWORD(arg > 0 ? arg : 5), 0, 500);
        return run_cycles(method.c_str(), h, true, requests, cycle_ms, f, [&](double deadline) -> double {
            DWORD have = 0;
            unsigned char buf[256];
            while (now_ms() < deadline) {
                long got = read_some(h, true, buf + have, any ? sizeof buf - have : answer_size - have);
                ++f.wakeups;
                // Wine ends an overlapped read on its total timeout with this error.
                if (got == -long(ERROR_TIMEOUT))
                    continue;
                if (got < 0) {
                    f.last_error = DWORD(-got);
                    ++f.errors;
                    return -1;
                }
                have += DWORD(got);
                if (have >= answer_size)
                    return now_ms();
            }
            return -1;
        });
    }
    if (method == "unplug") {
        // One overlapped handle as a back-end would have it: per cycle, write,
        // an overlapped read of the answer's size (interval 5 ms, total 500 ms),
        // ClearCommError; after the line goes, how WaitCommEvent behaves.
        HANDLE h = open_port(port, true);
        set_timeouts(h, 5, 0, 500);
        SetCommMask(h, EV_RXCHAR);
        double t0 = now_ms();
        unsigned char buf[256];
        std::string last;
        bool gone = false;
        for (int i = 0; i < arg && !gone; ++i) {
            COMSTAT st{};
            DWORD errs = 0;
            BOOL c = ClearCommError(h, &errs, &st);
            DWORD cerr = c ? 0 : GetLastError();
            BOOL w = write_request(h, true);
            DWORD werr = w ? 0 : GetLastError();
            double r0 = now_ms();
            long got = read_some(h, true, buf, answer_size);
            std::string now = "ClearCommError=" + std::to_string(cerr) + " WriteFile=" + std::to_string(werr) +
                              " ReadFile=" + std::to_string(got);
            if (now != last) {
                std::printf("t=%.0fms %s (read took %.1f ms)\n", now_ms() - t0, now.c_str(), now_ms() - r0);
                std::fflush(stdout);
                last = now;
            }
            gone = !c;
            Sleep(20);
        }
        if (gone) {
            // Reads and waits on a line that has gone: do they return at once, again and again?
            int reads = 0;
            double r0 = now_ms();
            long got = 0;
            while (now_ms() - r0 < 1000) {
                got = read_some(h, true, buf, answer_size);
                ++reads;
            }
            std::printf("after unplug: %d ReadFile calls in 1 s, last returned %ld\n", reads, got);
            int waits = 0, ok = 0;
            DWORD lasterr = 0;
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            r0 = now_ms();
            while (now_ms() - r0 < 1000) {
                DWORD mask = 0, n = 0;
                ResetEvent(ov.hEvent);
                BOOL r = WaitCommEvent(h, &mask, &ov);
                if (!r && GetLastError() == ERROR_IO_PENDING) {
                    if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0) {
                        std::printf("after unplug: WaitCommEvent pending for 1 s\n");
                        SetCommMask(h, EV_RXCHAR);
                        GetOverlappedResult(h, &ov, &n, TRUE);
                        break;
                    }
                    r = GetOverlappedResult(h, &ov, &n, FALSE);
                }
                ++waits;
                if (r)
                    ++ok;
                else
                    lasterr = GetLastError();
            }
            std::printf("after unplug: %d WaitCommEvent completions in 1 s (%d ok), last error %lu\n", waits, ok, lasterr);
        }
        return 0;
    }
    if (method == "syncthread") {
        HANDLE h = open_port(port, false);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        set_timeouts(h, MAXDWORD, MAXDWORD, 5000);
        std::atomic<bool> stop{false};
        std::atomic<long> total{0};
        std::thread reader([&] {
            unsigned char buf[256];
            while (!stop) {
                long got = read_some(h, false, buf, sizeof buf);
                if (got > 0)
                    total += got;
            }
        });
        Sleep(100);
        double worst = 0, sum = 0;
        for (int i = 0; i < requests; ++i) {
            double t0 = now_ms();
            write_request(h, false);
            double took = now_ms() - t0;
            worst = std::max(worst, took);
            sum += took;
            Sleep(DWORD(cycle_ms));
        }
        std::printf("method=syncthread writes=%d write_mean_ms=%.2f write_max_ms=%.2f bytes_read=%ld\n", requests,
                    sum / requests, worst, long(total));
        std::fflush(stdout);
        stop = true;
        // The reader is still in a 5 s ReadFile if the line is quiet.
        PurgeComm(h, PURGE_RXABORT);
        reader.join();
        return 0;
    }
    std::fprintf(stderr, "unknown method %s\n", method.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: probe PORT METHOD [REQUESTS] [CYCLE_MS] [ARG]\n");
        return 2;
    }
    int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    int cycle_ms = argc > 4 ? std::atoi(argv[4]) : 50;
    int arg = argc > 5 ? std::atoi(argv[5]) : 0;
    int rc = run(argv[1], argv[2], requests, cycle_ms, arg);
    std::fflush(stdout);
    return rc;
}
