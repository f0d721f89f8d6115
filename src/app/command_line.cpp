#include "command_line.h"

#include "serial_port_control.h"
#ifdef KESTRUNE_NETWORK
#include "network_line.h"
#endif
#ifdef KESTRUNE_PUBLISH
#include "publish_target.h"
#endif

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION comes from the build's project version"
#endif

namespace {

const QString program = QStringLiteral("kestrune");

CommandLine failed(const QString &what)
{
    CommandLine out;
    out.action = CommandLine::Action::fail;
    out.message = QStringLiteral("%1: %2; see '%1 --help'").arg(program, what);
    return out;
}

bool all_digits(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
}

bool names_gateway(const QString &device)
{
#ifdef KESTRUNE_NETWORK
    return NetworkAddress::names_network(device);
#else
    return device.startsWith(QLatin1String("tcp://")) || device.startsWith(QLatin1String("rtu+tcp://"));
#endif
}

// Why a device cannot be opened as it is written, found before any port is:
// a gateway's address that does not parse, or a scheme (http://) that is no
// transport of this tool's and would otherwise be taken as a file in the
// working folder.
QString device_refusal(const QString &device)
{
    if (names_gateway(device)) {
#ifdef KESTRUNE_NETWORK
        QString why;
        if (!NetworkAddress::parse(device, &why))
            return QStringLiteral("'%1': %2").arg(device, why);
#endif
        return {};
    }
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+)://"));
    const QRegularExpressionMatch match = scheme.match(device);
    if (match.hasMatch())
        return QStringLiteral("'%1': no transport '%2://'; a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST:PORT")
            .arg(device, match.captured(1));
    return {};
}

// A name without a slash is one under /dev, as the manual says (`kestrune
// ttyS0`), never a file in the working folder; a relative path with a slash
// is made absolute here, where the working folder is known.
QString device_path(const QString &device)
{
    if (names_gateway(device))
        return device;
#ifdef Q_OS_WIN
    // COM3 and \\.\COM15 are taken as they are.
    return device;
#else
    if (!device.contains(QLatin1Char('/')))
        return QStringLiteral("/dev/") + device;
    if (QDir::isRelativePath(device))
        return QFileInfo(device).absoluteFilePath();
    return device;
#endif
}

// The exit status of every job, as the manual page and the README give it.
const char exit_status_text[] =
    "\n"
    "Exit status:\n"
    "                        0                1                  2\n"
    "  the window, --replay  closed           no display         not a recording\n"
    "  --save-parameters     saved            not saved\n"
    "  --compare-parameters  all the same     some differ        could not compare\n"
    "  --restore-parameters  restored, or     not restored, or\n"
    "                        nothing differs  restored in part\n"
    "  --no-window           answers decoded  none decoded, or\n"
    "                        (from a drive    the port did not\n"
    "                        of the list)     open\n"
    "  --survey              a drive          none answered, the\n"
    "                        answered         port did not open,\n"
    "                                         or it was stopped\n"
    "  --help, --version     shown\n"
    "  any of them                                               a mistake on the\n"
    "                                                            command line, or a\n"
    "                                                            file refused to\n"
    "                                                            --trace or --record\n"
    "1 and 2 come after one line on standard error that says why.\n";

// The windowless jobs that take several drives, as examples.
const char bus_examples_text[] =
    "\n"
    "Several drives on one line:\n"
    "  kestrune --no-window ttyUSB0 --address 1,2,5-8 --record drives.csv\n"
    "                        poll drives 1, 2 and 5 to 8 in turn, each row with\n"
    "                        its drive's address; --cycle line polls as fast as\n"
    "                        the line allows\n"
    "  kestrune --survey ttyUSB0 --address 1-32\n"
    "                        list the drives that answer at addresses 1 to 32\n"
    "                        (1-247 without --address); writes nothing\n";

// Qt's own options, which QApplication takes out of the command line after
// this parser has seen it; they are left for Qt as they always were.
bool is_qt_option(const QString &arg, bool *takes_value)
{
    static const QStringList with_value = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
        "qwindowtitle", "session", "display", "geometry", "style", "stylesheet"};
    static const QStringList flags = {"reverse", "widgetcount"};
    if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-") || arg == QLatin1String("--"))
        return false;
    QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
    const bool inline_value = name.contains(QLatin1Char('='));
    name = name.section(QLatin1Char('='), 0, 0);
    *takes_value = with_value.contains(name) && !inline_value;
    return with_value.contains(name) || (flags.contains(name) && !inline_value);
}

struct PublishOptionNames {
    QCommandLineOption url{QStringLiteral("publish"),
                           QStringLiteral("Publish each decoded answer to an MQTT broker: mqtt://HOST[:PORT]/PREFIX "
                                          "(port 1883 by default) or mqtts://HOST[:PORT]/PREFIX (TLS, port 8883), "
                                          "as JSON on PREFIX/<address>/state, with PREFIX/<address>/online. With the "
                                          "window or --no-window. The login comes from KESTRUNE_MQTT_USER and "
                                          "KESTRUNE_MQTT_PASSWORD, or --publish-credentials."),
                           QStringLiteral("URL")};
    QCommandLineOption every{QStringLiteral("publish-every"),
                             QStringLiteral("Publish each drive's newest answer at most once in S seconds (1 by "
                                            "default; 0 publishes every answer)."),
                             QStringLiteral("S")};
    QCommandLineOption credentials{QStringLiteral("publish-credentials"),
                                   QStringLiteral("Read the broker's login from FILE: the user on the first line, "
                                                  "the password on the second."),
                                   QStringLiteral("FILE")};
    QCommandLineOption ca{QStringLiteral("publish-ca"),
                          QStringLiteral("With mqtts://: the CA certificate that signed the broker's (the "
                                         "system's CAs by default)."),
                          QStringLiteral("FILE")};
};

// The publishing options make sense together, with a job that decodes
// answers live; empty, or the mistake.
QString read_publish_options(const QCommandLineParser &parser, const PublishOptionNames &names, CommandLine &out)
{
    const bool url_set = parser.isSet(names.url);
    for (const QCommandLineOption *option : {&names.every, &names.credentials, &names.ca}) {
        if (parser.isSet(*option) && !url_set)
            return QStringLiteral("'--%1' without '--publish'").arg(option->names().first());
    }
    if (!url_set)
        return {};
    const ServiceOptions::Mode mode = out.service.mode;
    if (!out.replay_file.isEmpty() || (mode != ServiceOptions::Mode::window && mode != ServiceOptions::Mode::no_window))
        return QStringLiteral("'--publish' goes with the window or '--no-window' only, where answers are polled");
    out.publish_url = parser.value(names.url);
#ifdef KESTRUNE_PUBLISH
    PublishTarget target;
    QString why;
    if (!parse_publish_target(out.publish_url, &target, &why))
        return QStringLiteral("'--publish %1': %2").arg(out.publish_url, why);
    if (parser.isSet(names.ca) && !target.tls)
        return QStringLiteral("'--publish-ca' is for mqtts://, and '%1' is not").arg(out.publish_url);
#else
    return QStringLiteral("'--publish': this kestrune was built without MQTT (libmosquitto)");
#endif
    if (parser.isSet(names.every)) {
        bool ok = false;
        const QString text = parser.value(names.every);
        const double every = text.toDouble(&ok);
        if (!ok || !(every >= 0 && every <= 86400))
            return QStringLiteral("'--publish-every %1': the period must be a number of seconds from 0 to 86400")
                .arg(text);
        out.publish_every_s = every;
    }
    if (parser.isSet(names.credentials)) {
        out.publish_credentials_file = parser.value(names.credentials);
        if (out.publish_credentials_file.isEmpty())
            return QStringLiteral("'--publish-credentials' names no file");
    }
    if (parser.isSet(names.ca)) {
        out.publish_ca_file = parser.value(names.ca);
        if (out.publish_ca_file.isEmpty())
            return QStringLiteral("'--publish-ca' names no file");
    }
    return {};
}

} // namespace

int CommandLine::startup_port() const
{
    if (ports.empty() || ports.count(SerialPortControl::first_port))
        return SerialPortControl::first_port;
    return ports.begin()->first;
}

QString CommandLine::unnamed_device_note() const
{
    if (!service.windowless() || !service.other_file.isEmpty())
        return {};
    const int port = startup_port();
    if (ports.count(port) || !qEnvironmentVariable(qPrintable(QStringLiteral("KESTRUNE_COM%1").arg(port))).isEmpty())
        return {};
    const QString device = SerialPortControl::devicePathFor(port);
    if (device.isEmpty())
        return {};
    return QStringLiteral("no DEVICE named: opening %1, the system's port for com%2").arg(device).arg(port);
}

CommandLine parse_command_line(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Service tool for one motor drive: a Modbus RTU master at 19200 8N1.\n"
                       "Qt's own options, such as -platform and -style, are passed on to Qt."));
    // Own help and version options: Qt's would add --help-all, listing Qt's
    // options, which this tool does not take.
    const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show this help and exit."));
    const QCommandLineOption version_option({QStringLiteral("v"), QStringLiteral("version")},
                                            QStringLiteral("Show the version and exit."));
    const QCommandLineOption port_option(
        QStringLiteral("port"),
        QStringLiteral("Open DEVICE for port N (1..12) of the port list, ahead of KESTRUNE_COM<N>. "
                       "DEVICE may be a gateway: tcp://HOST[:PORT] (Modbus TCP, port 502 by default) or "
                       "rtu+tcp://HOST:PORT (RTU frames over TCP). May be given for several ports."),
        QStringLiteral("N=DEVICE"));
    const QCommandLineOption trace_option(
        QStringLiteral("trace"),
        QStringLiteral("Trace the line: every frame sent, every run of bytes received and the verdict on each "
                       "answer, to standard error, or to FILE with --trace=FILE."));
    const QCommandLineOption record_option(
        QStringLiteral("record"),
        QStringLiteral("Append one CSV row per decoded answer to FILE (a new file gets a header first)."),
        QStringLiteral("FILE"));
    parser.addOptions({help_option, version_option, port_option, trace_option, record_option});
    const QCommandLineOption replay_option(
        QStringLiteral("replay"),
        QStringLiteral("Play a recording made with --record back in the window, at the pace it was recorded, "
                       "with no port opened."),
        QStringLiteral("FILE"));
    const QCommandLineOption replay_speed_option(
        QStringLiteral("replay-speed"),
        QStringLiteral("Play the recording N times faster (0.1 to 1000; 1 by default)."), QStringLiteral("N"));
    parser.addOptions({replay_option, replay_speed_option});
    add_service_options(parser);
    const PublishOptionNames publish_names;
    parser.addOptions({publish_names.url, publish_names.every, publish_names.credentials, publish_names.ca});
    parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("Device for port 1, the one opened at start."),
                                 QStringLiteral("[DEVICE]"));

    QStringList args{arguments.isEmpty() ? program : arguments.first()};
    // The trace file is optional, so it only comes as --trace=FILE: a word
    // after a bare --trace stays what it was, the device.
    bool trace = false;
    QString trace_file;
    QString after_bare_trace;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (arg == QLatin1String("--")) {
            args << arguments.mid(i);
            break;
        }
        if (arg == QLatin1String("--trace") && i + 1 < arguments.size() && !arguments.at(i + 1).startsWith('-'))
            after_bare_trace = arguments.at(i + 1);
        if (arg.startsWith(QLatin1String("--trace="))) {
            trace_file = arg.mid(8);
            if (trace_file.isEmpty())
                return failed(QStringLiteral("'--trace=' names no file"));
            trace = true;
            continue;
        }
        bool takes_value = false;
        if (!is_qt_option(arg, &takes_value)) {
            args << arg;
        } else if (takes_value && ++i >= arguments.size()) {
            return failed(QStringLiteral("missing value after '%1'").arg(arg));
        }
    }
    if (!parser.parse(args)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString name = unknown.first();
            return failed(QStringLiteral("unknown option '%1%2'").arg(name.size() == 1 ? "-" : "--", name));
        }
        QString text = parser.errorText();
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        if (!text.isEmpty())
            text[0] = text[0].toLower();
        return failed(text);
    }

    CommandLine out;
    out.trace = trace || parser.isSet(trace_option);
    out.trace_file = trace_file;
    if (parser.isSet(record_option)) {
        out.record_file = parser.value(record_option);
        if (out.record_file.isEmpty())
            return failed(QStringLiteral("'--record' names no file"));
    }
    if (parser.isSet(help_option)) {
        out.action = CommandLine::Action::show_help;
        // Qt names the program by how it was started, or by a placeholder
        // before QCoreApplication exists; the usage line names the command.
        out.message = parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        const int from = out.message.indexOf(usage) + usage.size();
        const int to = out.message.indexOf(QStringLiteral(" [options]"), from);
        if (from >= usage.size() && to > from)
            out.message.replace(from, to - from, program);
        out.message += QLatin1String(bus_examples_text);
        out.message += QLatin1String(exit_status_text);
        return out;
    }
    if (parser.isSet(version_option)) {
        out.action = CommandLine::Action::show_version;
        out.message = QStringLiteral("%1 %2").arg(program, QStringLiteral(KESTRUNE_VERSION));
        return out;
    }

    if (const QString why = read_service_options(parser, out.service); !why.isEmpty())
        return failed(why);
    if (out.service.mode == ServiceOptions::Mode::survey && !out.record_file.isEmpty())
        return failed(QStringLiteral("'--record' does not go with '--survey', which records no answer"));

    if (parser.isSet(replay_speed_option) && !parser.isSet(replay_option))
        return failed(QStringLiteral("'--replay-speed' without '--replay'"));
    if (parser.isSet(replay_option)) {
        out.replay_file = parser.value(replay_option);
        if (out.replay_file.isEmpty())
            return failed(QStringLiteral("'--replay' names no file"));
        // A replay shows what was recorded and nothing else: no port, so
        // nothing reaches a drive, and no trace or recording of the replay.
        if (out.trace || parser.isSet(record_option) || parser.isSet(port_option)
            || !parser.positionalArguments().isEmpty() || out.service.windowless())
            return failed(QStringLiteral("'--replay' opens no port: it takes no DEVICE, --port, --trace, --record "
                                         "or windowless option"));
        if (parser.isSet(replay_speed_option)) {
            bool ok = false;
            const double speed = parser.value(replay_speed_option).toDouble(&ok);
            if (!ok || !(speed >= 0.1 && speed <= 1000))
                return failed(QStringLiteral("'--replay-speed %1': the speed must be a number from 0.1 to 1000")
                                  .arg(parser.value(replay_speed_option)));
            out.replay_speed = speed;
        }
    }

    if (const QString why = read_publish_options(parser, publish_names, out); !why.isEmpty())
        return failed(why);

    for (const QString &value : parser.values(port_option)) {
        const QString argument = QStringLiteral("--port %1").arg(value);
        const int eq = value.indexOf(QLatin1Char('='));
        if (eq < 0)
            return failed(QStringLiteral("'%1' lacks '=': use --port N=DEVICE").arg(argument));
        const QString number = value.left(eq);
        const int port = all_digits(number) ? number.toInt() : 0;
        if (port < SerialPortControl::first_port || port > SerialPortControl::last_port)
            return failed(QStringLiteral("'%1': the port number must be 1 to 12").arg(argument));
        const QString device = value.mid(eq + 1);
        if (device.isEmpty())
            return failed(QStringLiteral("'%1' names no device").arg(argument));
        if (const QString why = device_refusal(device); !why.isEmpty())
            return failed(why);
        if (out.ports.count(port))
            return failed(QStringLiteral("'%1': port %2 is given twice").arg(argument).arg(port));
        out.ports[port] = device_path(device);
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        if (!after_bare_trace.isEmpty() && positional.contains(after_bare_trace))
            return failed(QStringLiteral("unexpected argument '%1': a trace file is given as '--trace=%2'; "
                                         "'--trace %2' traces to standard error and takes '%2' for the DEVICE")
                              .arg(positional.at(1), after_bare_trace));
        return failed(QStringLiteral("unexpected argument '%1'").arg(positional.at(1)));
    }
    if (positional.size() == 1) {
        const QString &device = positional.first();
        if (device.isEmpty())
            return failed(QStringLiteral("the DEVICE argument is empty"));
        if (out.ports.count(SerialPortControl::first_port))
            return failed(QStringLiteral("'%1': port 1 is given twice, with --port 1=").arg(device));
        if (const QString why = device_refusal(device); !why.isEmpty())
            return failed(why);
        out.ports[SerialPortControl::first_port] = device_path(device);
    }
    return out;
}

void apply_port_devices(const CommandLine &command_line)
{
    for (const auto &[port, device] : command_line.ports)
        SerialPortControl::setDeviceOverride(port, device);
}
