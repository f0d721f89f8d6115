#include "service_run.h"

#include "drive_session.h"
#include "file_kind.h"
#include "output_sink.h"
#include "parameter_job.h"
#include "parameter_session.h"
#include "serial_port_control.h"
#include "silence.h"
#include "text_tables.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr int first_answer_polls = modbus::silence::first_answer_polls;
// How often the status line is rewritten.
constexpr int status_every_ms = 250;

bool is_terminal(std::FILE *stream)
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

void say(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Errors go out as the tool's other notes do, never waiting for a reader that stopped.
void complain(const QString &text) { OutputSink::standard_error().write_line("kestrune: " + text.toStdString()); }

QString q(const std::string &text) { return QString::fromStdString(text); }

// A comparison exits as diff and cmp do, where 1 says that the two differ, so
// one that could not be made says 2; every other job says 1 when it fails.
int failure_exit(ServiceOptions::Mode mode) { return mode == ServiceOptions::Mode::compare_parameters ? 2 : 1; }

QString file_title(const modbus::ParameterFile &file, const QString &path) { return ParameterJob::file_title(file, path); }

// One yes-or-no question on the terminal. The answer is read on a thread of
// its own, so that polling goes on while the operator thinks.
class Question
{
public:
    ~Question()
    {
        if (reader_.joinable()) {
            if (done_)
                reader_.join();
            else
                reader_.detach(); // blocked on the terminal; the process ends under it
        }
    }
    template <typename Answered> void ask(const QString &prompt, QObject *context, Answered answered)
    {
        if (reader_.joinable())
            reader_.join();
        done_ = false;
        std::fprintf(stdout, "%s [y/N] ", qPrintable(prompt));
        std::fflush(stdout);
        QPointer<QObject> target(context);
        reader_ = std::thread([this, target, answered] {
            std::string line;
            const bool yes = std::getline(std::cin, line) && (line == "y" || line == "Y" || line == "yes");
            done_ = true;
            if (target)
                QMetaObject::invokeMethod(target, [answered, yes] { answered(yes); }, Qt::QueuedConnection);
        });
    }

private:
    std::thread reader_;
    std::atomic<bool> done_{false};
};

// The terminal's front of the parameter job: the comparison and each write
// as lines on standard output, questions asked when standard input is a
// terminal, refusals on standard error, and the job's end as the exit code.
class TerminalFront : public ParameterJobFront
{
public:
    // `finish` ends the run with an exit code.
    TerminalFront(const ServiceOptions &options, std::function<void(int)> finish)
        : options_(options), finish_(std::move(finish))
    {
    }
    // The job the questions answer, and where the answers come back.
    void attach(ParameterJob &job, QObject &context, Question &question)
    {
        job_ = &job;
        context_ = &context;
        question_ = &question;
    }

    QString save_path(const ParameterSession::Snapshot &) override { return options_.file; }

    void saved(const QString &path, int address) override
    {
        say(QStringLiteral("saved the %1 parameters of the drive at address %2 to %3")
                .arg(modbus::parameter_count)
                .arg(address)
                .arg(path));
        finish_(0);
    }

    void refused(const ParameterJobRefusal &refusal) override
    {
        using Why = ParameterJobRefusal::Why;
        switch (refusal.why) {
        case Why::no_values:
        case Why::file_not_written:
            return fail(refusal.text);
        case Why::cannot_write:
            return fail(refusal.text + QStringLiteral("; nothing written"));
        case Why::address_changed:
            return fail(QStringLiteral("the drive's address changed since the comparison; nothing written"));
        case Why::values_changed:
            return fail(QStringLiteral("the drive's values changed since the comparison; nothing written"));
        }
    }

    void show_comparison(const ParameterJobComparison &c) override
    {
        const int differ = c.differing();
        if (c.other) {
            say(QStringLiteral("1: ") + file_title(*c.file, c.path));
            say(QStringLiteral("2: ") + file_title(*c.other, c.other_path));
            say(q(modbus::comparison_table(c.rows, "1", "2")).trimmed());
            say(differ ? QStringLiteral("%1 of %2 parameters differ").arg(differ).arg(modbus::parameter_count)
                       : QStringLiteral("all %1 parameters are the same").arg(modbus::parameter_count));
            return finish_(differ ? 1 : 0);
        }
        say_with_drive(c);
        say(differ ? QStringLiteral("%1 of %2 parameters differ from the drive at address %3")
                         .arg(differ)
                         .arg(modbus::parameter_count)
                         .arg(c.address)
                   : QStringLiteral("all %1 parameters are as in the drive at address %2")
                         .arg(modbus::parameter_count)
                         .arg(c.address));
        finish_(differ ? 1 : 0);
    }

    void nothing_to_restore(const ParameterJobComparison &c) override
    {
        say_with_drive(c);
        say(QStringLiteral("all %1 parameters are as in the file; nothing to write").arg(modbus::parameter_count));
        finish_(0);
    }

    void ask_restore(const ParameterJobComparison &c, const std::vector<modbus::ParameterWrite> &plan) override
    {
        say_with_drive(c);
        if (options_.yes)
            return job_->answer(true);
        if (!is_terminal(stdin))
            return fail(QStringLiteral("a restore asks before it writes, and standard input is no terminal; --yes "
                                       "restores without asking; nothing written"));
        question_->ask(QStringLiteral("Write the %1 that %2 to the drive at address %3?")
                           .arg(q(modbus::parameters_text(plan.size())), plan.size() == 1 ? "differs" : "differ")
                           .arg(c.address),
                       context_, [this](bool yes) {
                           if (yes)
                               job_->answer(true);
                           else
                               fail(QStringLiteral("not confirmed; nothing written"));
                       });
    }

    void restore_starting(const std::vector<modbus::ParameterWrite> &plan, int address) override
    {
        say(QStringLiteral("writing %1 to the drive at address %2, one per read cycle:")
                .arg(q(modbus::parameters_text(plan.size())))
                .arg(address));
    }

    void restore_progress(const modbus::ParameterRestore &r) override { print_written(r); }

    void restore_stopped(const modbus::ParameterRestore &r) override
    {
        print_written(r);
        for (const std::string &line : modbus::outcome_lines(r))
            say(q(line));
        fail(QStringLiteral("restore stopped %1; nothing after it was written").arg(q(r.why_stopped())));
    }

    void ask_save(const modbus::ParameterRestore &r) override
    {
        print_written(r);
        say(QStringLiteral("restored %1, %2echoed by the drive and read back")
                .arg(q(modbus::parameters_text(r.written().size())), r.written().size() == 1 ? "" : "each "));
        if (options_.then_save)
            return job_->answer(true);
        if (options_.yes || !is_terminal(stdin)) {
            say(QStringLiteral("not saved: the drive keeps these values until it is switched off; "
                               "--then-save writes \"save\" (register 20) after the restore"));
            return finish_(0);
        }
        question_->ask(QStringLiteral("Write \"save\" (register 20), so that the drive keeps these values when "
                                      "switched off?"),
                       context_, [this](bool yes) {
                           if (yes) {
                               job_->answer(true);
                           } else {
                               say(QStringLiteral("not saved: the drive keeps these values until it is switched off"));
                               finish_(0);
                           }
                       });
    }

    void save_starting() override
    {
        say(QStringLiteral("comparing the drive with the file, then writing \"save\" (register 20)"));
    }

    void save_ended(const ParameterSession::SaveOutcome &outcome) override
    {
        if (!outcome.written())
            return fail(outcome.text() + QStringLiteral("; the values written last until the drive is switched off"));
        say(outcome.text());
        finish_(0);
    }

    void interrupted(const modbus::ParameterRestore &r) override
    {
        print_written(r);
        complain(q(modbus::interrupted_text(r)));
        finish_(1);
    }

private:
    void fail(const QString &why)
    {
        complain(why);
        finish_(failure_exit(options_.mode));
    }

    void say_with_drive(const ParameterJobComparison &c)
    {
        say(file_title(*c.file, c.path));
        say(q(modbus::comparison_table(c.rows, "file", "drive")).trimmed());
    }

    // Each write once it has been echoed and read back.
    void print_written(const modbus::ParameterRestore &r)
    {
        if (&r != printing_) {
            printing_ = &r;
            printed_ = 0;
        }
        const auto &done = r.written();
        for (; printed_ < done.size(); ++printed_) {
            const modbus::ParameterWrite &w = done[printed_];
            say(QStringLiteral("  \"%1\" (register %2): %3 -> %4, echoed and read back")
                    .arg(modbus::parameter_at(w.index).list_text)
                    .arg(modbus::parameter_at(w.index).register_number)
                    .arg(w.before)
                    .arg(w.value));
        }
    }

    const ServiceOptions &options_;
    std::function<void(int)> finish_;
    ParameterJob *job_ = nullptr;
    QObject *context_ = nullptr;
    Question *question_ = nullptr;
    const modbus::ParameterRestore *printing_ = nullptr;
    std::size_t printed_ = 0;
};

// The one status line of a run without a window, rewritten in place.
class StatusLine
{
public:
    // What the line says, asked afresh each time it is written.
    std::function<QString()> text;

    void refresh()
    {
        if (text)
            show(text());
    }
    void show(const QString &text)
    {
        QByteArray line = text.toLocal8Bit();
        const int shorter = width_ - int(line.size());
        width_ = int(line.size());
        if (shorter > 0)
            line.append(QByteArray(shorter, ' '));
#ifndef Q_OS_WIN
        // A terminal held with Ctrl-S takes nothing; the line waits for the
        // next round rather than holding up polling.
        pollfd p{::fileno(stderr), POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
            return;
#endif
        std::fprintf(stderr, "\r%s", line.constData());
        std::fflush(stderr);
        shown_ = true;
    }
    void end()
    {
        // The counts as the run ended, not as the last round showed them.
        if (shown_)
            refresh();
        if (shown_)
            std::fputc('\n', stderr);
        shown_ = false;
    }
    // Takes the line off the terminal, for a line of standard output to go
    // where it stood; the next refresh writes it again.
    void clear()
    {
        if (!shown_)
            return;
        std::fprintf(stderr, "\r%s\r", QByteArray(width_, ' ').constData());
        std::fflush(stderr);
        width_ = 0;
    }
    // The terminal's width, 0 when it says none: a line wider than the
    // terminal wraps, and the carriage return then rewrites its last row only.
    static int terminal_width()
    {
#ifdef Q_OS_WIN
        return 0;
#else
        winsize size{};
        return ::ioctl(::fileno(stderr), TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
#endif
    }

private:
    int width_ = 0;
    bool shown_ = false;
};

// What a run without a window saw of the drive, for its status line and its end.
struct WindowlessCounts {
    long long decoded = 0, crc_failures = 0, silent = 0;
    long long polls = 0, undecoded_frames = 0;
    bool awaiting = false;
};

// The same for each drive of a list, with its state as the session last said it.
struct DriveCounts {
    WindowlessCounts counts;
    std::int16_t status = modbus::status_waiting;
    bool silent_now = false;
};

// A code with no text is shown as its number.
QString status_text(std::int16_t status)
{
    const QString text = status_text_of(status);
    return text.isEmpty() && (status < 0 || std::size_t(status) >= text_tables().status_text.size())
               ? QString::number(status)
               : text;
}

// A count in at most four characters or so, for a status line of many drives.
QString short_count(long long n)
{
    if (n < 10000)
        return QString::number(n);
    if (n < 100000)
        return QString::number(double(n) / 1000, 'f', 1) + 'k';
    if (n < 1000000)
        return QString::number(n / 1000) + 'k';
    return QString::number(double(n) / 1000000, 'f', 1) + 'M';
}

// 1,2,5-8: runs of three or more as ranges, as the command line takes them.
QString address_list_text(const std::vector<std::uint8_t> &addresses)
{
    QStringList items;
    for (std::size_t i = 0; i < addresses.size();) {
        std::size_t j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1)
            ++j;
        if (j >= i + 2) {
            items << QStringLiteral("%1-%2").arg(addresses[i]).arg(addresses[j]);
        } else {
            for (std::size_t k = i; k <= j; ++k)
                items << QString::number(addresses[k]);
        }
        i = j + 1;
    }
    return items.join(',');
}

QString drives_text(int n) { return n == 1 ? QStringLiteral("1 drive") : QStringLiteral("%1 drives").arg(n); }

// The survey with no display: each drive found as a line on standard
// output, progress on a terminal, the count at the end.
int run_survey(DriveSession &session, const ServiceOptions &options, const QString &device, bool trace_on_stderr)
{
    const int first = options.survey_first;
    const int last = options.survey_last;
    QObject job;
    StatusLine progress;
    int found = 0;
    int polled = first - 1;
    int result = -1;
    QString stopped_why;
    const bool on_terminal = is_terminal(stderr) && !trace_on_stderr;
    const auto count_line = [&](int up_to) {
        say(QStringLiteral("%1 answered of addresses %2 to %3").arg(drives_text(found)).arg(first).arg(up_to));
    };
    if (on_terminal)
        progress.text = [&] {
            return QStringLiteral("%1: surveying address %2 of %3 to %4, %5 found")
                .arg(device)
                .arg(std::min(polled + 1, last))
                .arg(first)
                .arg(last)
                .arg(found);
        };
    QObject::connect(&session, &DriveSession::surveyProgress, &job, [&](int address, int, int) {
        polled = address;
        progress.refresh();
    });
    QObject::connect(&session, &DriveSession::surveyFound, &job, [&](const Answer &answer) {
        ++found;
        progress.clear();
        say(QStringLiteral("address %1: speed %2 r/min, warning %3 (%4)")
                .arg(answer.address)
                .arg(QString::fromStdString(modbus::display_texts(answer.drive)[modbus::show_motor_speed]))
                .arg(answer.status_code)
                .arg(status_text(answer.status_code)));
        progress.refresh();
    });
    QObject::connect(&session, &DriveSession::surveyFinished, &job, [&](int, bool stopped, const QString &why) {
        // The close at the end of a run stops the survey too, after the
        // event loop, where this queued call no longer runs.
        QTimer::singleShot(0, &job, [&, stopped, why] {
            result = stopped ? 1 : (found > 0 ? 0 : 1);
            stopped_why = stopped ? why : QString();
            QCoreApplication::exit(result);
        });
    });
    // The survey alone is on the line: no poll of the address goes before it or after it.
    session.setPolling(false);
    if (!session.startSurvey(first, last)) {
        complain(QStringLiteral("the survey of %1 could not start").arg(device));
        return 1;
    }
    progress.refresh();
    QCoreApplication::exec();
    progress.clear();
    if (result < 0) {
        if (polled >= first)
            count_line(polled);
        complain(QStringLiteral("survey interrupted at address %1 of %2 to %3").arg(polled + 1).arg(first).arg(last));
        return 1;
    }
    count_line(stopped_why.isEmpty() ? last : polled);
    if (stopped_why.isEmpty() && found == 0)
        complain(QStringLiteral("no drive answered at addresses %1 to %2 on %3").arg(first).arg(last).arg(device));
    if (!stopped_why.isEmpty()) {
        complain(QStringLiteral("survey stopped at address %1 of %2 to %3: %4")
                     .arg(polled + 1)
                     .arg(first)
                     .arg(last)
                     .arg(stopped_why));
    }
    return result;
}

} // namespace

std::optional<int> ServiceRun::prepare()
{
    using Mode = ServiceOptions::Mode;
    // A target that is no file is refused before the port opens, as --record's is.
    if (options_.mode == Mode::save_parameters) {
        if (const QString why = not_a_file(options_.file); !why.isEmpty()) {
            complain(why + QStringLiteral("; nothing saved"));
            return 1;
        }
        return std::nullopt;
    }
    if (options_.mode != Mode::compare_parameters && options_.mode != Mode::restore_parameters)
        return std::nullopt;
    const auto read = ParameterSession::read_file(options_.file);
    if (!read.file) {
        complain(q(read.error) + QStringLiteral("; nothing done"));
        return failure_exit(options_.mode);
    }
    file_ = read.file;
    if (options_.other_file.isEmpty())
        return std::nullopt;
    const auto other = ParameterSession::read_file(options_.other_file);
    if (!other.file) {
        complain(q(other.error) + QStringLiteral("; nothing done"));
        return failure_exit(options_.mode);
    }
    int code = 0;
    TerminalFront front(options_, [&code](int c) { code = c; });
    ParameterJob::compare_files(front, *file_, options_.file, *other.file, options_.other_file);
    return code;
}

int ServiceRun::run(DriveSession &session, int port, bool trace_on_stderr)
{
    using Mode = ServiceOptions::Mode;
    if (options_.address)
        session.setAddressText(QString::number(*options_.address));
    if (options_.cycle_ms)
        session.setCycle(*options_.cycle_ms);
    // Several drives, or rounds back to back, go by the session's turns.
    std::vector<std::uint8_t> drives = options_.addresses;
    if (drives.empty() && options_.cycle_line)
        drives = {std::uint8_t(session.addressText().trimmed().toInt())};
    if (options_.mode == Mode::no_window && !drives.empty()) {
        session.setAddresses(drives);
        session.setCycleLine(options_.cycle_line);
    }
    const bool several = options_.addresses.size() > 1;

    const QString device = SerialPortControl::devicePathFor(port);
    if (!session.portOpen()) {
        const QString reason = session.openFailure(port);
        complain(QStringLiteral("com%1 (%2) did not open%3").arg(port).arg(device.isEmpty() ? "no device" : device,
                                                                   reason.isEmpty() ? QString() : ": " + reason));
        return failure_exit(options_.mode);
    }

    if (options_.mode == Mode::survey)
        return run_survey(session, options_, device, trace_on_stderr);

    QObject job;
    int result = -1;
    const auto finish = [&result](int code) {
        if (result >= 0)
            return;
        result = code;
        QCoreApplication::exit(code);
    };
    const auto fail = [this, &finish](const QString &why) {
        complain(why);
        finish(failure_exit(options_.mode));
    };
    // The port going away ends a parameter job; a run without a window goes
    // on, as the window does, and takes the device again once it is back.
    // The close at the end of the run comes after the event loop, where a
    // queued call no longer runs.
    if (options_.mode != Mode::no_window)
        QObject::connect(&session, &DriveSession::pollingChanged, &job, [&job, &fail, device](bool on) {
            if (!on)
                QTimer::singleShot(0, &job, [&fail, device] { fail(QStringLiteral("the port %1 closed").arg(device)); });
        });

    StatusLine status_line;
    QTimer status_timer;
    QString shown_status;
    WindowlessCounts counts;
    std::map<std::uint8_t, DriveCounts> per_drive;
    std::uint8_t turn = 0;
    std::unique_ptr<ParameterSession> parameters;
    Question question;
    int polls_unanswered = 0;
    bool started = false;
    TerminalFront front(options_, finish);
    std::unique_ptr<ParameterJob> parameter_job;

    if (options_.mode == Mode::no_window) {
        if (options_.duration_s)
            QTimer::singleShot(qRound64(*options_.duration_s * 1000), &job, [&finish] { finish(0); });
        QObject::connect(&session, &DriveSession::answerDecoded, &job, [&counts] {
            ++counts.decoded;
            counts.awaiting = false;
        });
        QObject::connect(&session, &DriveSession::verdict, &job, [&](const modbus::FrameReport &r) {
            if (r.verdict == modbus::FrameVerdict::crc_mismatch)
                ++counts.crc_failures;
            if (r.verdict != modbus::FrameVerdict::decoded)
                ++counts.undecoded_frames;
            // What the line brings in a drive's turn is that drive's.
            if (several && r.verdict == modbus::FrameVerdict::crc_mismatch && per_drive.count(turn))
                ++per_drive[turn].counts.crc_failures;
        });
        QObject::connect(&session, &DriveSession::frameSent, &job, [&](const QByteArray &frame, bool sent) {
            if (!sent || frame.size() < 2 || frame[1] != char(modbus::function_read_holding_registers))
                return;
            ++counts.polls;
            if (counts.awaiting)
                ++counts.silent;
            counts.awaiting = true;
            turn = std::uint8_t(frame[0]);
            if (several && per_drive.count(turn)) {
                WindowlessCounts &c = per_drive[turn].counts;
                ++c.polls;
                if (c.awaiting)
                    ++c.silent;
                c.awaiting = true;
            }
        });
        if (several) {
            for (std::uint8_t address : drives)
                per_drive[address] = DriveCounts{};
            QObject::connect(&session, &DriveSession::answer, &job, [&per_drive](const Answer &answer) {
                const auto it = per_drive.find(std::uint8_t(answer.address));
                if (it == per_drive.end())
                    return;
                ++it->second.counts.decoded;
                it->second.counts.awaiting = false;
                it->second.status = answer.status_code;
                it->second.silent_now = false;
            });
            QObject::connect(&session, &DriveSession::driveTurnedSilent, &job,
                             [&per_drive](int address) { per_drive[std::uint8_t(address)].silent_now = true; });
        }
        if (is_terminal(stderr) && !trace_on_stderr && several) {
            // Each drive as an address and its count of answers, with its
            // state where it is not answering as it should.
            status_line.text = [&per_drive, device] {
                QStringList parts;
                for (const auto &[address, d] : per_drive) {
                    QString state;
                    if (d.silent_now)
                        state = QStringLiteral("silent ");
                    else if (d.counts.decoded == 0)
                        state = QStringLiteral("waiting ");
                    else if (d.status != 0)
                        state = QStringLiteral("warning %1 ").arg(d.status);
                    parts << QStringLiteral("%1 %2%3").arg(address).arg(state, short_count(d.counts.decoded));
                }
                QString line = device + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
                if (const int width = StatusLine::terminal_width(); width > 1 && line.size() >= width)
                    line = line.left(width - 4) + QStringLiteral("...");
                return line;
            };
            QObject::connect(&status_timer, &QTimer::timeout, &job, [&status_line] { status_line.refresh(); });
            status_timer.start(status_every_ms);
        } else if (is_terminal(stderr) && !trace_on_stderr) {
            // The status as the last read cycle left it, as the window's
            // label shows it: the close at the end is no news of the drive.
            const std::uint8_t address = drives.empty() ? 0 : drives.front();
            QObject::connect(&session, &DriveSession::ticked, &job, [&session, &shown_status, address] {
                // Rounds of turns keep the drive's status by its address.
                const std::size_t status
                    = std::size_t(address ? session.driveStatus(address) : session.statusCode());
                const auto &texts = text_tables().status_text;
                if (status < texts.size())
                    shown_status = texts[status];
            });
            status_line.text = [&counts, &shown_status, device] {
                return QStringLiteral("%1: answers decoded %2, CRC failures %3, silent polls %4, drive: %5")
                    .arg(device)
                    .arg(counts.decoded)
                    .arg(counts.crc_failures)
                    .arg(counts.silent)
                    .arg(shown_status);
            };
            QObject::connect(&status_timer, &QTimer::timeout, &job, [&status_line] { status_line.refresh(); });
            status_timer.start(status_every_ms);
        }
    } else {
        parameters = std::make_unique<ParameterSession>(session);
        ParameterSession *parameter_session = parameters.get();
        const int address = session.addressText().trimmed().toInt();
        QObject::connect(&session, &DriveSession::frameSent, &job,
                         [&polls_unanswered, &fail, address, parameter_session](const QByteArray &frame, bool sent) {
                             // Once writing, the restore's own checks judge the drive's silence.
                             if (!sent || frame.size() < 2 || frame[1] != char(modbus::function_read_holding_registers)
                                 || parameter_session->restore() || ++polls_unanswered <= first_answer_polls)
                                 return;
                             if (const auto registers = parameter_session->short_answers())
                                 fail(QStringLiteral("the drive at address %1 answers too short: %2 of the %3 registers "
                                                     "polled; nothing done")
                                          .arg(address)
                                          .arg(*registers)
                                          .arg(int(modbus::register_count)));
                             else
                                 fail(QStringLiteral("no answer from the drive at address %1 to %2 polls; nothing done")
                                          .arg(address)
                                          .arg(first_answer_polls));
                         });

        parameter_job = std::make_unique<ParameterJob>(*parameters, front);
        front.attach(*parameter_job, job, question);
        // Once the drive has answered: the job itself.
        QObject::connect(parameters.get(), &ParameterSession::answerTaken, &job, [&] {
            polls_unanswered = 0;
            if (started || result >= 0)
                return;
            started = true;
            if (options_.mode == Mode::save_parameters)
                parameter_job->save();
            else if (options_.mode == Mode::compare_parameters)
                parameter_job->compare(*file_, options_.file);
            else
                parameter_job->restore(*file_, options_.file);
        });
    }

    QCoreApplication::exec();
    status_line.end();
    if (options_.mode == Mode::no_window) {
        for (const auto &[address, d] : per_drive)
            say(QStringLiteral("drive %1: answers decoded %2, CRC failures %3, silent polls %4, %5")
                    .arg(address)
                    .arg(d.counts.decoded)
                    .arg(d.counts.crc_failures)
                    .arg(d.counts.silent)
                    .arg(d.silent_now              ? QStringLiteral("silent")
                         : d.counts.decoded == 0 ? QStringLiteral("never answered")
                                                 : status_text(d.status)));
        // A run that never heard the drive is no success, however it ended:
        // a service manager or a script should hear of it.
        if (counts.decoded > 0)
            return 0;
        const QString at = several ? QStringLiteral("the drives at addresses %1 on %2").arg(address_list_text(drives), device)
                                   : QStringLiteral("the drive at address %1 on %2").arg(session.addressText().trimmed(), device);
        if (counts.polls == 0) {
            const QString reason = session.openFailure(port);
            complain(QStringLiteral("no answer decoded: %1 never opened%2")
                         .arg(device, reason.isEmpty() ? QString() : ": " + reason));
        } else if (counts.undecoded_frames == 0) {
            complain(QStringLiteral("no answer decoded: %1 left all %2 polls unanswered").arg(at).arg(counts.polls));
        } else {
            complain(QStringLiteral("no answer decoded: %1 polls to %2 brought %3 frames that did not decode "
                                    "(CRC failures %4)")
                         .arg(counts.polls)
                         .arg(at)
                         .arg(counts.undecoded_frames)
                         .arg(counts.crc_failures));
        }
        return 1;
    }
    if (result >= 0)
        return result;
    // A signal ended the run.
    if (parameters && parameters->restore()) {
        complain(q(modbus::interrupted_text(*parameters->restore())));
    } else {
        complain(QStringLiteral("interrupted; nothing done"));
    }
    return failure_exit(options_.mode);
}
