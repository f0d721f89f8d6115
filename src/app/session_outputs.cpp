#include "session_outputs.h"

#include "answer_recorder.h"
#include "drive_session.h"
#include "line_trace.h"
#include "output_sink.h"
#ifdef KESTRUNE_PUBLISH
#include "mqtt_publisher.h"
#include "text_tables.h"

#include <set>
#endif

#include <array>
#include <memory>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

bool started_from_terminal()
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(::fileno(stderr)) != 0;
#endif
}

} // namespace

void attach_outputs(DriveSession &session, LineTrace *trace, AnswerRecorder *recorder)
{
    if (trace) {
        QObject::connect(&session, &DriveSession::requestSent, &session,
                         [trace](const QByteArray &kind, const QByteArray &frame, const QString &not_sent) {
                             const QByteArray why = not_sent.toLatin1();
                             trace->sent(kind.constData(), frame, not_sent.isEmpty() ? nullptr : why.constData());
                         });
        QObject::connect(&session, &DriveSession::bytesReceived, &session,
                         [trace](const QByteArray &bytes) { trace->received(bytes); });
        QObject::connect(&session, &DriveSession::frameReported, &session,
                         [trace](const modbus::FrameReport &report) { trace->verdict(report); });
        QObject::connect(&session, &DriveSession::note, &session, [trace](const QString &text) { trace->note(text); });
        QObject::connect(&session, &DriveSession::lineErrors, &session, [trace](unsigned errors) {
            trace->note(QStringLiteral("line errors: %1").arg(SerialLine::errorText(errors)));
        });
        session.setTraced(true);
    }
    if (recorder)
        QObject::connect(&session, &DriveSession::answer, &session, [recorder](const Answer &answer) {
            recorder->record(answer.at, answer.address, answer.registers, answer.drive, answer.status_code);
        });
}

void report_open_failures(DriveSession &session, const LineTrace *trace)
{
    if (!started_from_terminal() || (trace && trace->on_standard_error()))
        return;
    // The reason last said for each port; a reopen tries every second.
    auto told = std::make_shared<std::array<QString, SerialPortControl::last_port>>();
    QObject::connect(&session, &DriveSession::portOpened, &session,
                     [told](int port) { (*told)[std::size_t(port - 1)].clear(); });
    QObject::connect(&session, &DriveSession::openFailed, &session,
                     [told](int port, const QString &path, const QString &failure) {
                         QString &said = (*told)[std::size_t(port - 1)];
                         if (said == failure)
                             return;
                         said = failure;
                         // Through the sink that never waits: a terminal held by Ctrl-S would.
                         OutputSink::standard_error().write_line(
                             QStringLiteral("kestrune: com%1 %2: open failed: %3").arg(port).arg(path, failure).toStdString());
                     });
}

#ifdef KESTRUNE_PUBLISH
void attach_publisher(DriveSession &session, MqttPublisher &publisher)
{
    struct Seen {
        std::set<int> drives;
        // The drive the window's address box polls: the one valuesStale speaks of.
        int last_address = -1;
    };
    auto seen = std::make_shared<Seen>();
    QObject::connect(&session, &DriveSession::answer, &publisher, [&publisher, seen](const Answer &answer) {
        seen->drives.insert(answer.address);
        seen->last_address = answer.address;
        const QString text = status_text_of(answer.status_code);
        publisher.publish(answer, text, text);
    });
    QObject::connect(&session, &DriveSession::valuesStale, &publisher, [&publisher, seen] {
        if (seen->last_address >= 0)
            publisher.setDriveOnline(seen->last_address, false);
    });
    QObject::connect(&session, &DriveSession::driveTurnedSilent, &publisher,
                     [&publisher](int address) { publisher.setDriveOnline(address, false); });
    const auto all_offline = [&publisher, seen] {
        for (int address : seen->drives)
            publisher.setDriveOnline(address, false);
    };
    QObject::connect(&session, &DriveSession::portClosed, &publisher, all_offline);
    QObject::connect(&session, &DriveSession::portLost, &publisher, all_offline);
}

void report_publisher(MqttPublisher &publisher, LineTrace *trace)
{
    if (trace && trace->active())
        QObject::connect(&publisher, &MqttPublisher::note, &publisher, [trace](const QString &line) { trace->note(line); });
    // The publisher says each problem once until it is over; the trace on
    // standard error has said it already.
    QObject::connect(&publisher, &MqttPublisher::problem, &publisher, [trace](const QString &line) {
        if (!(trace && trace->active() && trace->on_standard_error()))
            OutputSink::standard_error().write_line(QStringLiteral("kestrune: %1").arg(line).toStdString());
    });
}
#endif
