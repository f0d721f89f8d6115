#include "answer_recorder.h"
#include "command_line.h"
#include "drive_session.h"
#include "file_icon_engine.h"
#include "file_names.h"
#include "kestrune_v5_2.h"
#include "line_trace.h"
#include "output_stop_mark.h"
#include "output_target.h"
#include "quit_on_signals.h"
#include "recording.h"
#include "service_run.h"
#include "session_outputs.h"
#ifdef KESTRUNE_PUBLISH
#include "mqtt_publisher.h"
#endif

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif
#include <cstring>
#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>

// A GUI program started from a console gets no standard handles, so --help,
// a mistake on the command line and --trace would go nowhere, and Ctrl-C in
// that console would not reach it. Handles that were given (a redirection,
// a pipe) are kept.
void use_parent_console()
{
    if (::GetStdHandle(STD_ERROR_HANDLE) || ::GetStdHandle(STD_OUTPUT_HANDLE))
        return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}
#endif

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
// Qt aborts without a display with advice meant for a broken installation;
// on X11 and Wayland desktops the session says where the display is.
bool no_display_named(int argc, char *argv[])
{
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(variable))
            return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    return true;
}
#endif

#ifdef Q_OS_UNIX
// Qt's messages go out as the trace does, so that a full pipe on standard
// error cannot hold the window up through them either.
void message_to_standard_error(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    OutputSink::standard_error().write_line(qFormatLogMessage(type, context, message).toStdString());
}
#endif

// A note for the terminal while the window runs; it never waits for a
// reader that has stopped.
void say(const QString &text) { OutputSink::standard_error().write_line("kestrune: " + text.toStdString()); }

namespace {

bool stderr_is_terminal()
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stderr));
#else
    return ::isatty(::fileno(stderr));
#endif
}

#ifdef KESTRUNE_PUBLISH
// The broker and the login as the command line gives them; the login read
// here, before any port opens, so that a file that cannot be read ends the
// tool with its reason. False, after that line, when it does.
bool publish_options(const CommandLine &command_line, PublishOptions *options)
{
    QString why;
    parse_publish_target(command_line.publish_url, &options->target, &why);
    options->every_s = command_line.publish_every_s;
    options->ca_file = command_line.publish_ca_file;
    QString warning;
    if (!load_publish_credentials(command_line.publish_credentials_file, &options->credentials, &why, &warning)) {
        std::fprintf(stderr, "kestrune: --publish-credentials: %s\n", qPrintable(why));
        return false;
    }
    if (!warning.isEmpty())
        std::fprintf(stderr, "kestrune: --publish-credentials: %s\n", qPrintable(warning));
    return true;
}

// The publisher, begun before the port opens; null, after the line that
// says why, when libmosquitto refuses its settings.
std::unique_ptr<MqttPublisher> start_publisher(const PublishOptions &options, LineTrace *trace)
{
    auto publisher = std::make_unique<MqttPublisher>(options);
    report_publisher(*publisher, trace);
    if (!publisher->start()) {
        std::fprintf(stderr, "kestrune: --publish: %s\n", qPrintable(publisher->lastError()));
        return nullptr;
    }
    return publisher;
}
#endif

} // namespace

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    use_parent_console();
#endif
    // Read before QApplication exists: --help, --version and mistakes must
    // work without a display, and a bad line must not open a window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << argument_text(argv[i]);
    const CommandLine command_line = parse_command_line(arguments);
    if (command_line.action != CommandLine::Action::run) {
        std::fprintf(command_line.action == CommandLine::Action::fail ? stderr : stdout, "%s\n",
                     qPrintable(command_line.message.trimmed()));
        return command_line.exit_code();
    }
    apply_port_devices(command_line);
    // The whole recording is checked before a window opens, so a file that is
    // not one is refused, with its line, and needs no display for that.
    Recording recording;
    if (!command_line.replay_file.isEmpty()) {
        // A night's recording takes seconds to read: a terminal is shown how
        // far it has come, on one line rewritten in place.
        bool progress_shown = false;
        if (stderr_is_terminal())
            recording.progress = [&](qint64 read, qint64 size, int rows) {
                progress_shown = true;
                const QString part = size > 0 ? QStringLiteral("%1%").arg(read * 100 / size)
                                              : QStringLiteral("%1 MB").arg(read / 1000000);
                std::fprintf(stderr, "\rkestrune: reading %s: %s, %d rows", qPrintable(command_line.replay_file),
                             qPrintable(part), rows);
                std::fflush(stderr);
            };
        QString why;
        const bool read = recording.read(command_line.replay_file, &why);
        recording.progress = nullptr;
        if (progress_shown)
            std::fputc('\n', stderr);
        if (!read) {
            std::fprintf(stderr, "kestrune: --replay %s: %s\n", qPrintable(command_line.replay_file), qPrintable(why));
            return 2;
        }
    }
    // Parameter files and polling without a window: a bad file ends the tool
    // before any port is opened, and none of it needs a display.
    ServiceRun service(command_line.service);
    if (const auto done = service.prepare())
        return *done;
    if (const QString note = command_line.unnamed_device_note(); !note.isEmpty())
        std::fprintf(stderr, "kestrune: %s\n", qPrintable(note));
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // A windowless run needs no display at all.
    if (!service.active() && no_display_named(argc, argv)) {
        std::fprintf(stderr, "kestrune: the window needs a desktop session (no DISPLAY or WAYLAND_DISPLAY here); "
                             "for a headless try, set QT_QPA_PLATFORM=offscreen\n");
        return 1;
    }
#endif

    // Last of all, what still waits for standard error gets its chance.
    struct FlushStandardError {
        ~FlushStandardError() { OutputSink::standard_error().flush(); }
    } flush_standard_error;
#ifdef Q_OS_UNIX
    // A reader of the trace that goes away (`| head`) makes a write fail
    // with EPIPE; the default for SIGPIPE would end the tool instead.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(message_to_standard_error);
#endif
    // Both before the window, so that the first open is traced and a file that
    // cannot be written stops the tool before it polls anything.
    QStringList serial_devices;
    if (command_line.trace || !command_line.record_file.isEmpty()) {
        const QList<SerialPortInfo> system_ports = SerialPortControl::systemPorts();
        for (int port = SerialPortControl::first_port; port <= SerialPortControl::last_port; ++port)
            serial_devices << SerialPortControl::devicePathFor(port, system_ports);
    }
    LineTrace trace;
    QString error;
    if (command_line.trace) {
        error = output_refusal(command_line.trace_file, false, serial_devices);
        if (!error.isEmpty() || !trace.open(command_line.trace_file, &error)) {
            std::fprintf(stderr, "kestrune: --trace: %s\n", qPrintable(error));
            return 2;
        }
    }
    AnswerRecorder recorder;
    if (!command_line.record_file.isEmpty()) {
        error = output_refusal(command_line.record_file, true, serial_devices, trace.identity());
        if (!error.isEmpty() || !recorder.open(command_line.record_file, &error)) {
            std::fprintf(stderr, "kestrune: --record: %s\n", qPrintable(error));
            return 2;
        }
    }
    // Said on a terminal only: it is no error, and a windowless run elsewhere
    // prints nothing but errors.
    if (recorder.recording() && recorder.columns() == AnswerRecorder::Columns::before_seconds && stderr_is_terminal())
        std::fprintf(stderr, "kestrune: --record: %s was begun by an earlier version; its rows go on in its own "
                             "columns, without the seconds\n",
                     qPrintable(command_line.record_file));

    // An output that stops is said on the terminal, in the trace while it
    // runs, and in the window's title.
    OutputStopMark *mark = nullptr;
    std::vector<std::pair<QString, QString>> stopped_before_window;
    const auto show_stop = [&](const QString &what, const QString &reason) {
        if (mark)
            mark->stopped(what, reason);
        else
            stopped_before_window.emplace_back(what, reason);
    };
    trace.stopped = [&](const QString &reason) {
        if (!trace.writes_standard_error())
            say(QStringLiteral("trace to %1 stopped: %2").arg(trace.destination(), reason));
        show_stop(QStringLiteral("trace"), reason);
    };
    trace.lagging = [&] {
        if (!trace.writes_standard_error())
            say(QStringLiteral("the trace to %1 does not keep up: lines are given up until its reader reads again")
                    .arg(trace.destination()));
    };
    recorder.stopped = [&](const QString &why) {
        const bool traced = command_line.trace && trace.active();
        if (traced)
            trace.note(why);
        if (!traced || !trace.writes_standard_error())
            say(why);
        show_stop(QStringLiteral("recording"), recorder.stop_reason());
    };
#ifdef KESTRUNE_PUBLISH
    PublishOptions publishing;
    if (!command_line.publish_url.isEmpty() && !publish_options(command_line, &publishing))
        return 2;
#endif
    WindowDiagnostics diagnostics;
    if (trace.active())
        diagnostics.trace = &trace;
    if (recorder.recording())
        diagnostics.recorder = &recorder;
    if (!command_line.replay_file.isEmpty()) {
        diagnostics.replay = &recording;
        diagnostics.replay_speed = command_line.replay_speed;
    }

    if (service.active()) {
        // No platform plugin is loaded: a service machine with no display,
        // no X libraries and no fonts runs the jobs all the same.
        // GLib's event loop wakes itself for every socket watch turned on or
        // off, two writes and a read of its own for each request to a
        // gateway; Qt's own loop does not, and nothing here needs GLib's.
        if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
            qputenv("QT_NO_GLIB", "1");
        QCoreApplication app(argc, argv);
        quit_on_signals(app);
#ifdef KESTRUNE_PUBLISH
        // It outlives the session it publishes, and says its last words when
        // the run ends however it ends.
        std::unique_ptr<MqttPublisher> publisher;
        if (!command_line.publish_url.isEmpty() && !(publisher = start_publisher(publishing, diagnostics.trace)))
            return 2;
#endif
        DriveSession session;
        attach_outputs(session, diagnostics.trace, diagnostics.recorder);
#ifdef KESTRUNE_PUBLISH
        if (publisher)
            attach_publisher(session, *publisher);
#endif
        // The port goes back when the run ends however it ends, as a
        // window's does when it closes.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &session, &DriveSession::close);
        const int port = command_line.startup_port();
        session.setChosenPort(port);
        report_open_failures(session, diagnostics.trace);
        session.open(port, DriveSession::OpenBy::startup);
        return service.run(session, port, command_line.trace && command_line.trace_file.isEmpty());
    }

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(new FileIconEngine({{{48, 48}, QStringLiteral(":/icons/kestrune-48.png")},
                                                          {{256, 256}, QStringLiteral(":/icons/kestrune-256.png")}})));
    // Qt paints a few large frames in slices on a pool of threads, one per
    // core; for this window's handful of frames one helper thread does, and
    // every thread more holds a stack and an allocator arena for the whole run.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    // Lets Wayland desktops match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRUNE_APP_ID));
    quit_on_signals(app);
#ifdef Q_OS_WIN
    // Chinese Windows has 宋体 under that name, others as SimSun if at all.
    // Qt's Windows fonts take the first family they have for a name they do
    // not know, a serif one under Wine, so the window's narrow sans serif
    // (a Linux font) gets Windows' own.
    QFont::insertSubstitutions(QStringLiteral("宋体"), {QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                                                        QStringLiteral("Microsoft YaHei"),
                                                        QStringLiteral("WenQuanYi Micro Hei")});
    QFont::insertSubstitutions(QStringLiteral("Nimbus Sans Narrow"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Tahoma")});
#else
    // The pulse-total label asks for a Chinese system font that Linux desktops
    // rarely have; send it to the CJK font that set-up installs.
    QFont::insertSubstitution(QStringLiteral("宋体"), QStringLiteral("WenQuanYi Micro Hei"));
#endif
#ifdef KESTRUNE_PUBLISH
    // As long as the window lives, and a little longer, for its last words.
    std::unique_ptr<MqttPublisher> publisher;
    if (!command_line.publish_url.isEmpty() && !(publisher = start_publisher(publishing, diagnostics.trace)))
        return 2;
#endif
    Kestrune_v5_2 window(command_line.startup_port(), diagnostics);
#ifdef KESTRUNE_PUBLISH
    if (publisher)
        attach_publisher(window.session(), *publisher);
#endif
    mark = new OutputStopMark(&window);
    for (const auto &[what, reason] : stopped_before_window)
        mark->stopped(what, reason);
    // Closing the window is the one path that gives the port back. A Windows
    // log-off ends the process right after Qt says it is about to quit, long
    // before the window would be destroyed.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &QWidget::close);
    window.show();
    return app.exec();
}
