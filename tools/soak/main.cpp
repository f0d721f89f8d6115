// Runs the tool's real window (offscreen) on the drive simulator's line for
// a while, as an operator would leave it: polling, and reopening the port
// at once whenever it shows the port closed. Afterwards it sets every register
// set the window decoded against the simulator's answer log and prints one
// line of figures.

#include "kestrune_v5_2.h"
#include "line_trace.h"
#include "read_cycle.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int kRegisterCount = modbus::register_count;
constexpr int kReopenCheckMs = 200;
// Polling counts as back to normal once nine answers are decoded in the
// time of ten polls.
constexpr int kSteadyPolls = 10;
constexpr long kSteadyDecoded = 9;
// RSS is taken once the window has settled, not while it starts.
constexpr int kRssSettleMs = 5000;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long rssKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * 4 : -1;
}

// Kept in place rather than on the heap, so that the record of a long run,
// made resident before the first RSS reading, adds nothing to the figure.
struct Decoded
{
    double at = 0;
    std::array<char, 2 * kRegisterCount> bytes{}; // high byte first, as on the wire
    bool otherByteCount = false;

    QByteArray registers() const
    {
        const QByteArray wire(bytes.data(), int(bytes.size()));
        return otherByteCount ? "byte count differs:" + wire : wire;
    }
};

struct AnswerLog
{
    QHash<QByteArray, int> intact; // register bytes of every answer sent unchanged, and how often
    int sent = 0;            // answers that went on the wire, altered or not
    int dropped = 0;
    std::vector<double> faultEnds; // stall-end and replug times
    std::vector<double> answerTimes; // when each answer went on its way
};

AnswerLog readAnswerLog(const QString &path, int address)
{
    AnswerLog log;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return log;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
        if (fields.size() != 3)
            continue;
        if (fields[1] == "event") {
            if (fields[2] == "stall-end" || fields[2] == "replug")
                log.faultEnds.push_back(fields[0].toDouble());
            // A queued drive's answers to the pile go on the line only now.
            if (fields[2] == "queue-release" && !log.faultEnds.empty())
                log.faultEnds.back() = std::max(log.faultEnds.back(), fields[0].toDouble());
            continue;
        }
        if (fields[1] == "junk")
            continue;
        if (fields[1] == "dropped") {
            ++log.dropped;
            continue;
        }
        log.answerTimes.push_back(fields[0].toDouble());
        ++log.sent;
        const QByteArray frame = QByteArray::fromHex(fields[2]);
        if (fields[1] == "ok" && frame.size() == 5 + 2 * kRegisterCount && quint8(frame.at(0)) == address
            && frame.at(1) == 0x03)
            ++log.intact[frame.mid(3, 2 * kRegisterCount)];
    }
    return log;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The tool's window on a line for a while, counting its answers."));
    parser.addHelpOption();
    const QCommandLineOption deviceOption(QStringLiteral("device"), QStringLiteral("Line to open as com1."),
                                          QStringLiteral("path"));
    const QCommandLineOption cycleOption(QStringLiteral("cycle"), QStringLiteral("Read cycle: 50, 100, 200 or 500 ms."),
                                         QStringLiteral("ms"), QStringLiteral("50"));
    const QCommandLineOption durationOption(QStringLiteral("duration"), QStringLiteral("Seconds to run (default 20)."),
                                            QStringLiteral("s"), QStringLiteral("20"));
    const QCommandLineOption logOption(QStringLiteral("answer-log"),
                                       QStringLiteral("The simulator's answer log, read at the end."),
                                       QStringLiteral("file"));
    const QCommandLineOption labelOption(QStringLiteral("label"), QStringLiteral("First field of the figures line."),
                                         QStringLiteral("text"), QStringLiteral("-"));
    const QCommandLineOption decodedOption(QStringLiteral("decoded-log"),
                                           QStringLiteral("Write every decoded register set, with its time, to <file>."),
                                           QStringLiteral("file"));
    const QCommandLineOption traceOption(QStringLiteral("trace"),
                                         QStringLiteral("Trace the line into <file>, as the tool's --trace does."),
                                         QStringLiteral("file"));
    const QCommandLineOption writeEveryOption(
        QStringLiteral("write-every"),
        QStringLiteral("Every <s> seconds write the next send kind, with a value the simulated drive keeps running "
                       "with, through the data box and the Send button."),
        QStringLiteral("s"));
    parser.addOptions({deviceOption, cycleOption, durationOption, logOption, labelOption, decodedOption, traceOption,
                       writeEveryOption});
    parser.process(app);

    const int cycle = parser.value(cycleOption).toInt();
    const auto option = std::find_if(read_cycle_options.begin(), read_cycle_options.end(),
                                     [cycle](const ReadCycleOption &o) { return o.ms == cycle; });
    if (!parser.isSet(deviceOption) || !parser.isSet(logOption) || option == read_cycle_options.end()) {
        std::fprintf(stderr, "kestrune-soak: --device, --answer-log and a --cycle of 50, 100, 200 or 500 are needed\n");
        return 2;
    }
    const double duration = parser.value(durationOption).toDouble();

    qputenv("KESTRUNE_COM1", QFile::encodeName(parser.value(deviceOption)));
    LineTrace trace;
    WindowDiagnostics diagnostics;
    if (parser.isSet(traceOption)) {
        QString error;
        if (!trace.open(parser.value(traceOption), &error)) {
            std::fprintf(stderr, "kestrune-soak: %s\n", qPrintable(error));
            return 2;
        }
        diagnostics.trace = &trace;
    }
    Kestrune_v5_2 window(1, diagnostics);
    window.show();
    // The window as an operator works it: the controls by their names in the layout.
    window.findChild<QRadioButton *>(QLatin1String(option->button))->setChecked(true);
    auto *const portButton = window.findChild<QPushButton *>(QStringLiteral("OPEN_COM_Command"));
    auto *const startRead = window.findChild<QCheckBox *>(QStringLiteral("Check_begin_read_modbus"));
    auto *const warning = window.findChild<QLabel *>(QStringLiteral("Label_waring_code_note"));

    const double started = now();
    std::vector<Decoded> decoded;
    // Room for twice the answers the run can bring, touched now.
    decoded.resize(std::size_t(2 * duration * 1000 / cycle) + 1024);
    decoded.clear();
    QObject::connect(&window, &Kestrune_v5_2::answerDecoded, &app, [&](const modbus::FrameReport &answer) {
        Decoded d;
        d.at = now();
        const auto &regs = answer.registers;
        for (int i = 0; i < kRegisterCount && i < int(regs.size()); ++i) {
            d.bytes[std::size_t(2 * i)] = char(regs[std::size_t(i)] >> 8);
            d.bytes[std::size_t(2 * i + 1)] = char(regs[std::size_t(i)] & 0xFF);
        }
        d.otherByteCount = answer.byte_count != 2 * kRegisterCount;
        decoded.push_back(d);
    });

    // Every poll the window makes, whether the line took it or not.
    int polls = 0;
    QObject::connect(&window, &Kestrune_v5_2::frameSent, &app, [&](const QByteArray &frame, bool) {
        if (frame.size() > 1 && frame.at(1) == 0x03)
            ++polls;
    });

    // Writes of every kind, as an operator would make them; the values keep
    // the simulated drive at its address and running.
    static const char *const writeValues[] = {"1", "1", "1500", "1000", "0", "300", "20", "200", "327", "1",
                                              "1", "1", "0", "0", "1", "35", "5", "0", "0"};
    auto *const sendKind = window.findChild<QComboBox *>(QStringLiteral("Combo_send_type"));
    auto *const sendData = window.findChild<QLineEdit *>(QStringLiteral("Text_send_data"));
    auto *const sendButton = window.findChild<QPushButton *>(QStringLiteral("Command_modbus_send"));
    QTimer writer;
    int nextKind = 0;
    if (parser.isSet(writeEveryOption)) {
        writer.setInterval(int(parser.value(writeEveryOption).toDouble() * 1000));
        QObject::connect(&writer, &QTimer::timeout, &app, [&] {
            sendKind->setCurrentIndex(nextKind);
            sendData->setText(QLatin1String(writeValues[nextKind]));
            sendButton->click();
            nextKind = (nextKind + 1) % sendKind->count();
        });
        writer.start();
    }

    int portClosed = 0;
    QTimer reopen;
    reopen.setInterval(kReopenCheckMs);
    QObject::connect(&reopen, &QTimer::timeout, &app, [&] {
        // "Start read" is greyed out exactly while the port is closed.
        if (!startRead->isEnabled()) {
            ++portClosed;
            std::fprintf(stderr, "kestrune-soak: %.3f s: port found closed: %s\n", now() - started,
                         qPrintable(warning->text()));
            portButton->click();
        }
    });
    reopen.start();

    long rssStart = -1;
    QTimer::singleShot(kRssSettleMs, &app, [&] { rssStart = rssKb(); });
    long rssEnd = -1;
    double ended = 0;
    // Quitting closes the window, and so its port: that is no closed port to
    // reopen.
    QTimer::singleShot(int(duration * 1000), &app, [&] {
        reopen.stop();
        rssEnd = rssKb();
        ended = now();
        QCoreApplication::quit();
    });
    app.exec();

    if (parser.isSet(decodedOption)) {
        QFile out(parser.value(decodedOption));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            for (const Decoded &d : decoded)
                out.write(QByteArray::number(d.at, 'f', 6) + ' ' + d.registers().toHex() + '\n');
        }
    }

    const int address = 1;
    const AnswerLog log = readAnswerLog(parser.value(logOption), address);
    // Never sent, or decoded more often than it was sent.
    int misdecoded = 0;
    int repeated = 0;
    QHash<QByteArray, int> seen;
    double longestGap = 0;
    double previous = started;
    for (const Decoded &d : decoded) {
        const QByteArray registers = d.registers();
        const int times = ++seen[registers];
        if (!log.intact.contains(registers))
            ++misdecoded;
        else if (times > log.intact.value(registers))
            ++repeated;
        longestGap = std::max(longestGap, d.at - previous);
        previous = d.at;
    }
    longestGap = std::max(longestGap, ended - previous);
    // From the end of each stall or unplug to the next decoded answer, and
    // to the first answer from which on nine in ten polls are decoded again.
    const double steadyWindow = kSteadyPolls * cycle / 1000.0;
    double recovery = -1;
    double steady = -1;
    for (double end : log.faultEnds) {
        // Recovery counts from when the line carries answers again: a drive
        // that answers a pile of requests may take a while to begin.
        const auto resumed = std::lower_bound(log.answerTimes.begin(), log.answerTimes.end(), end);
        if (resumed != log.answerTimes.end())
            end = std::max(end, *resumed);
        auto next = std::find_if(decoded.begin(), decoded.end(), [end](const Decoded &d) { return d.at >= end; });
        recovery = std::max(recovery, next == decoded.end() ? ended - end : next->at - end);
        for (; next != decoded.end(); ++next) {
            // Too near the end of the run to tell counts as steady.
            if (next->at + steadyWindow > ended)
                break;
            const auto after = std::find_if(next, decoded.end(), [&](const Decoded &d) { return d.at >= next->at + steadyWindow; });
            if (after - next >= kSteadyDecoded)
                break;
        }
        steady = std::max(steady, next == decoded.end() ? ended - end : next->at - end);
    }

    std::printf("%s cycle_ms=%d seconds=%.0f polls=%d answers_sent=%d answers_dropped=%d decoded=%zu misdecoded=%d repeated=%d "
                "longest_gap_s=%.3f recovery_s=%.3f steady_s=%.3f port_closed=%d rss_start_kb=%ld rss_end_kb=%ld\n",
                qPrintable(parser.value(labelOption)), cycle, ended - started, polls, log.sent, log.dropped,
                decoded.size(), misdecoded, repeated, longestGap, recovery, steady, portClosed, rssStart, rssEnd);
    return 0;
}
