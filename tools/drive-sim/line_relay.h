#pragma once

#include <QString>

#include <atomic>
#include <chrono>

class LineFaults;
class QThread;

// A virtual serial line between two pseudo-terminals: the Modbus server
// opens one end, the tool the other. A relay thread copies bytes between
// the two masters so that the line behaves like a UART at 19200 baud:
// answers trickle out one byte per character time, and requests reach the
// server one frame per read, which is what the Qt RTU server needs to
// recognise them. Answers pass through the line faults on the way, and
// reach the tool as the line carries them, in bursts (a USB adapter) or in
// chunks (a network serial server); after a stall a queued drive's answers
// go out back to back.
class LineRelay
{
public:
    LineRelay(bool pacing, LineFaults *faults);
    ~LineRelay();

    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    bool open(QString *error);
    void start();
    void stop();

    // The line stops taking the tool's requests, as a stalled adapter or a
    // peer that no longer reads: they wait in the kernel until resumed.
    void setStalled(bool stalled);

    // Closes the tool's end, so the tool sees a hang-up, and later makes a
    // new one, with a new path. The relay must be stopped around unplug().
    void unplug();
    bool replug(QString *error);

    // Slave device the Modbus server opens.
    QString serverPortPath() const { return m_serverPath; }
    // Slave device the tool reaches through the link.
    QString toolPortPath() const { return m_toolPath; }

private:
    void run();
    void wake();
    void closeAll();

    bool m_pacing;
    LineFaults *m_faults;
    int m_serverMaster = -1;
    int m_serverSlave = -1;
    int m_toolMaster = -1;
    int m_toolSlave = -1;
    int m_wake[2] = {-1, -1};
    QString m_serverPath;
    QString m_toolPath;
    QThread *m_thread = nullptr;
    std::atomic_bool m_stopping{false};
    std::atomic_bool m_stalled{false};
};
