// Stand-in for the motor drive: a Modbus RTU server on a pseudo-terminal,
// so the service tool can be run and tested without hardware.

#include "drive_addresses.h"
#include "drive_model.h"
#include "drive_server.h"
#include "line_faults.h"
#include "line_relay.h"
#include "network_listener.h"
#include "quit_on_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBaudRate = 19200;
// Qt's server (6.4) throws away the unfinished request it holds when its
// next read comes more than this after the last, in whole milliseconds
// (its default at 19200 baud is 2). It never waits for this silence before
// answering: it answers once its buffer holds exactly one request. 10 ms
// keeps a request that the kernel hands over in two reads.
constexpr int kInterFrameDelayUs = 10000;

constexpr char kProgram[] = "kestrune-drive-sim";

// A gateway waits this much longer than the drive's turnaround for an
// answer: the longest answer takes 30 ms of line at 19200 baud, and a
// loaded machine runs the relay late.
constexpr std::chrono::milliseconds kGatewayAnswerMargin{200};

void printError(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, qPrintable(text));
}

// A command line that cannot be used, said as the tool says it: one line and
// where to look, exit status 2.
int commandLineMistake(const QString &text)
{
    std::fprintf(stderr, "%s: %s; see '%s --help'\n", kProgram, qPrintable(text), kProgram);
    return 2;
}

// Replaces only a dangling link, left by a run that was killed; a link
// whose pseudo-terminal still exists may belong to a running simulator.
bool createLink(const QString &target, const QString &link, QString *error)
{
    const QByteArray linkPath = QFile::encodeName(link);
    struct stat st {};
    if (lstat(linkPath.constData(), &st) == 0) {
        struct stat targetSt {};
        if (!S_ISLNK(st.st_mode) || stat(linkPath.constData(), &targetSt) == 0) {
            *error = QStringLiteral("%1 already exists").arg(link);
            return false;
        }
        ::unlink(linkPath.constData());
    }
    if (::symlink(QFile::encodeName(target).constData(), linkPath.constData()) != 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(link, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// What the ready line says is served: "address 1", or "addresses 1,2,5-8".
QString servedAddresses(const QList<int> &addresses)
{
    return addresses.size() == 1 ? QStringLiteral("address %1").arg(addresses.first())
                                 : QStringLiteral("addresses %1").arg(describeDriveAddresses(addresses));
}

// A drive that takes a new address says so; one of several says which.
void reportNewAddress(const QList<int> &addresses, int drive, int newAddress)
{
    if (addresses.size() == 1)
        std::fprintf(stderr, "kestrune-drive-sim: now answering at address %d\n", newAddress);
    else
        std::fprintf(stderr, "kestrune-drive-sim: drive %d now answering at address %d\n", drive, newAddress);
}

void removeLink(const QString &target, const QString &link)
{
    // Leave it alone if someone has put another link there meanwhile.
    if (QFile::symLinkTarget(link) == target)
        QFile::remove(link);
}

// The drive behind Modbus TCP: Qt's server model under MBAP framing of its
// own, with no line to play faults on; only an unplug (the connection
// dropped and new ones refused) and
// --mute.
int serveModbusTcp(QCoreApplication &app, const ListenAddress &at, const QList<int> &addresses,
                   const LineFaultSettings &faults, bool mute)
{
    if (faults.changesAnswers() || faults.burst.count() > 0 || faults.chunks.count() > 0 || faults.queued
        || faults.turnaround.count() > 0 || faults.stallSeconds > 0) {
        printError(QStringLiteral("Modbus TCP has no line for those faults: use --listen rtu+tcp://"));
        return 2;
    }
    if (mute) {
        // A peer that never answers is a listener that only reads.
        QTcpServer listener;
        if (!listener.listen(at.host, at.port)) {
            printError(QStringLiteral("cannot listen on %1:%2: %3").arg(at.host.toString()).arg(at.port).arg(listener.errorString()));
            return 1;
        }
        QObject::connect(&listener, &QTcpServer::newConnection, &app, [&] {
            while (QTcpSocket *peer = listener.nextPendingConnection())
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->readAll(); });
        });
        std::printf("kestrune-drive-sim: serving %s on tcp://%s:%d\n", qPrintable(servedAddresses(addresses)),
                    qPrintable(at.host.toString()), int(at.port));
        std::fflush(stdout);
        return app.exec();
    }
    DriveServer::registerVendorFunctions();
    DriveTcpServer server;
    server.setConnectionParameter(QModbusDevice::NetworkAddressParameter, at.host.toString());
    server.setConnectionParameter(QModbusDevice::NetworkPortParameter, at.port);
    server.setServerAddress(addresses.first());
    DriveModel model(&server);
    model.loadDefaults();
    QObject::connect(&server, &DriveTcpServer::temperatureWritten, &model, &DriveModel::holdTemperature);
    QObject::connect(&server, &DriveTcpServer::addressChanged, &app,
                     [&addresses](int newAddress) { reportNewAddress(addresses, addresses.first(), newAddress); });
    // The other drives behind the same server, each with registers of its own.
    std::vector<std::unique_ptr<DriveUnit>> units;
    std::vector<std::unique_ptr<DriveModel>> unitModels;
    for (const int address : addresses.mid(1)) {
        auto unit = std::make_unique<DriveUnit>();
        unit->setServerAddress(address);
        auto unitModel = std::make_unique<DriveModel>(unit.get());
        unitModel->loadDefaults();
        unitModel->vary(address);
        QObject::connect(unit.get(), &DriveUnit::temperatureWritten, unitModel.get(), &DriveModel::holdTemperature);
        QObject::connect(unit.get(), &DriveUnit::addressChanged, &app,
                         [&addresses, address](int newAddress) { reportNewAddress(addresses, address, newAddress); });
        server.addUnit(unit.get());
        units.push_back(std::move(unit));
        unitModels.push_back(std::move(unitModel));
    }
    if (addresses.size() > 1)
        model.vary(addresses.first());
    if (!server.connectDevice()) {
        printError(QStringLiteral("cannot listen on %1:%2: %3").arg(at.host.toString()).arg(at.port).arg(server.errorString()));
        return 1;
    }
    model.start();
    for (const auto &unitModel : unitModels)
        unitModel->start();
    std::printf("kestrune-drive-sim: serving %s on tcp://%s:%d\n", qPrintable(servedAddresses(addresses)),
                qPrintable(at.host.toString()), int(at.port));
    std::fflush(stdout);

    const auto fault = [&] {
        if (faults.unplugSeconds > 0) {
            server.disconnectDevice();
            QTimer::singleShot(int(faults.unplugSeconds * 1000), &app, [&] {
                if (!server.connectDevice()) {
                    printError(server.errorString());
                    QCoreApplication::exit(1);
                }
            });
        }
    };
    QTimer faultTimer;
    if (faults.unplugSeconds > 0) {
        faultTimer.setInterval(int(faults.faultEverySeconds * 1000));
        QObject::connect(&faultTimer, &QTimer::timeout, &app, fault);
        QTimer::singleShot(int(faults.faultAtSeconds * 1000), &app, [&] {
            fault();
            if (faults.faultEverySeconds > 0)
                faultTimer.start();
        });
    }
    const int rc = app.exec();
    server.disconnectDevice();
    return rc;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrune-drive-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));

    // Qt's server warns about every partial fragment it sees; on a relayed
    // line those are routine.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.modbus*=false"));

    QString error0;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated motor drive: a Modbus RTU server at 19200 8N1 on a pseudo-terminal."));
    // Own help and version options, worded as the tool's: Qt's would add
    // --help-all, listing Qt's options, which this program does not take.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and exit."));
    const QCommandLineOption linkOption(QStringLiteral("link"),
                                        QStringLiteral("Create <path> as a link to the line for the tool to open; "
                                                       "required unless --listen is given."),
                                        QStringLiteral("path"));
    const QCommandLineOption addressOption(
        QStringLiteral("address"),
        QStringLiteral("Answer at Modbus address <n>, 1..255 (default 1); or as several drives on the one line, one "
                       "at each address of a list of numbers and ranges, 1..247 (--address 1,2,5-8)."),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption noPacingOption(QStringLiteral("no-pacing"),
                                            QStringLiteral("Write each answer in one go instead of at 19200 baud."));
    const QCommandLineOption traceOption(QStringLiteral("trace"),
                                         QStringLiteral("Trace the line on standard error as the tool's --trace does: "
                                                        "requests received, answers sent, faults played."));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Serve on the network instead of a line: tcp://ADDRESS:PORT (Modbus TCP) or "
                       "rtu+tcp://ADDRESS:PORT (RTU frames over TCP, with the line faults)."),
        QStringLiteral("url"));
    const QCommandLineOption gatewayOption(
        QStringLiteral("gateway"),
        QStringLiteral("With --listen tcp://: serve Modbus TCP as a gateway in front of the simulated line, with "
                       "the line faults, instead of Qt's TCP server."));
    const QCommandLineOption muteOption(
        QStringLiteral("mute"),
        QStringLiteral("With --listen: accept connections and requests, and never answer."));
    const QCommandLineOption silenceOption(
        QStringLiteral("silence-after"),
        QStringLiteral("The drive at address <a> stops hearing requests <s> seconds after the ready line, as if its "
                       "cable were pulled, while the others answer on; given as <a>:<s>:<for>, it hears them again "
                       "<for> seconds later. May be given for several drives."),
        QStringLiteral("a:s"));
    parser.addOptions(
        {helpOption, versionOption, linkOption, listenOption, gatewayOption, muteOption, addressOption, noPacingOption,
         traceOption, silenceOption});
    parser.addOptions(lineFaultOptions());
    if (!parser.parse(QCoreApplication::arguments())) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return commandLineMistake(
                QStringLiteral("unknown option '%1%2'").arg(unknown.first().size() == 1 ? "-" : "--", unknown.first()));
        QString text = parser.errorText();
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        if (!text.isEmpty())
            text[0] = text[0].toLower();
        return commandLineMistake(text);
    }
    if (parser.isSet(helpOption)) {
        // Qt names the program by the path it was started by; the usage line
        // names the command.
        QString help = parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        const int from = help.indexOf(usage) + usage.size();
        const int to = help.indexOf(QStringLiteral(" [options]"), from);
        if (from >= usage.size() && to > from)
            help.replace(from, to - from, QString::fromLatin1(kProgram));
        std::printf("%s\n", qPrintable(help.trimmed()));
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", kProgram, KESTRUNE_VERSION);
        return 0;
    }

    if (!parser.positionalArguments().isEmpty())
        return commandLineMistake(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    const bool listening = parser.isSet(listenOption);
    if (listening == parser.isSet(linkOption) || (!listening && parser.value(linkOption).isEmpty()))
        return commandLineMistake(QStringLiteral("give one of --link <path> and --listen <url>"));
    ListenAddress listenAddress;
    if (listening && !ListenAddress::parse(parser.value(listenOption), &listenAddress, &error0))
        return commandLineMistake(error0);
    if (parser.isSet(muteOption) && !listening)
        return commandLineMistake(QStringLiteral("--mute is for --listen"));
    if (parser.isSet(gatewayOption) && !(listening && listenAddress.modbusTcp))
        return commandLineMistake(QStringLiteral("--gateway is for --listen tcp://"));
    QList<int> addresses;
    if (!parseDriveAddresses(parser.value(addressOption), &addresses, &error0))
        return commandLineMistake(error0);
    const bool severalDrives = addresses.size() > 1;
    // Each drive to fall silent: its place in the list, when, and for how long (0: for good).
    struct Silence {
        int drive = 0;
        double at = 0;
        double lasts = 0;
    };
    std::vector<Silence> silences;
    for (const QString &value : parser.values(silenceOption)) {
        const QStringList parts = value.split(QLatin1Char(':'));
        bool addressOk = false, atOk = false, forOk = parts.size() == 2;
        const int address = parts.value(0).toInt(&addressOk);
        const double at = parts.value(1).toDouble(&atOk);
        const double lasts = parts.size() == 3 ? parts.value(2).toDouble(&forOk) : 0;
        if (parts.size() < 2 || parts.size() > 3 || !addressOk || !atOk || !forOk || !(at >= 0) || !(lasts >= 0)
            || (parts.size() == 3 && !(lasts > 0)))
            return commandLineMistake(
                QStringLiteral("--silence-after %1: give ADDRESS:SECONDS or ADDRESS:SECONDS:FOR").arg(value));
        if (!addresses.contains(address))
            return commandLineMistake(QStringLiteral("--silence-after %1: no drive at address %2").arg(value).arg(address));
        silences.push_back({int(addresses.indexOf(address)), at, lasts});
    }
    const QString link = listening ? QString() : QFileInfo(parser.value(linkOption)).absoluteFilePath();
    const bool pacing = !parser.isSet(noPacingOption);
    LineFaultSettings faultSettings;
    QString optionError;
    if (!readLineFaultOptions(parser, &faultSettings, &optionError))
        return commandLineMistake(optionError);

    // A killed simulator would leave its link behind for the next run to trip on.
    if (!quit_on_signals(app)) {
        printError(QStringLiteral("cannot install signal handlers"));
        return 1;
    }
    if (listening && listenAddress.modbusTcp && !parser.isSet(gatewayOption)) {
        if (!silences.empty())
            return commandLineMistake(QStringLiteral("--silence-after needs the simulated line: --link, --listen "
                                                     "rtu+tcp:// or --gateway"));
        return serveModbusTcp(app, listenAddress, addresses, faultSettings, parser.isSet(muteOption));
    }

    LineFaults faults(faultSettings);
    if (parser.isSet(traceOption))
        faults.traceTo(stderr);
    LineRelay relay(pacing, &faults, addresses);
    QString error;
    if (!faults.openLog(&error) || !relay.open(&error)) {
        printError(error);
        return 1;
    }

    // One server and one motor per drive, each on its own end of the line.
    DriveServer::registerVendorFunctions();
    std::vector<std::unique_ptr<DriveServer>> servers;
    std::vector<std::unique_ptr<DriveModel>> models;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const int address = addresses[i];
        auto server = std::make_unique<DriveServer>();
        DriveServer *drive = server.get();
        const QString port = relay.serverPortPath(int(i));
        drive->setConnectionParameter(QModbusDevice::SerialPortNameParameter, port);
        drive->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, kBaudRate);
        drive->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
        // Qt's default is even parity; the drive runs 8N1.
        drive->setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::NoParity);
        drive->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
        drive->setServerAddress(address);
        drive->setInterFrameDelay(kInterFrameDelayUs);
        drive->setObeysBroadcast(severalDrives);

        auto model = std::make_unique<DriveModel>(drive);
        model->loadDefaults();
        if (severalDrives)
            model->vary(address);
        QObject::connect(drive, &DriveServer::temperatureWritten, model.get(), &DriveModel::holdTemperature);
        QObject::connect(drive, &DriveServer::addressChanged, &app,
                         [&addresses, address](int newAddress) { reportNewAddress(addresses, address, newAddress); });
        QObject::connect(drive, &QModbusDevice::errorOccurred, &app, [drive](QModbusDevice::Error e) {
            if (e != QModbusDevice::NoError)
                printError(drive->errorString());
        });

        if (!drive->connectDevice()) {
            printError(QStringLiteral("cannot open %1: %2").arg(port, drive->errorString()));
            return 1;
        }
        servers.push_back(std::move(server));
        models.push_back(std::move(model));
    }

    for (const auto &model : models)
        model->start();
    relay.start();

    // Last, so that whoever waits for the link finds a drive already serving.
    RtuOverTcpBridge bridge;
    if (listening) {
        // Set, as an engineer sets a gateway's, above the drive's slowest
        // answer as the line hands it on.
        const auto answerTimeout = kGatewayAnswerMargin + faultSettings.turnaround + faultSettings.turnaroundJitter
                                   + faultSettings.burst + faultSettings.chunks;
        if (!bridge.open(listenAddress, relay.toolPortPath(), parser.isSet(muteOption),
                         faultSettings.burst.count() == 0 && faultSettings.chunks.count() == 0,
                         int(answerTimeout.count()), &error)) {
            printError(error);
            return 1;
        }
    } else if (!createLink(relay.toolPortPath(), link, &error)) {
        printError(error);
        return 1;
    }

    std::printf("kestrune-drive-sim: serving %s on %s\n", qPrintable(servedAddresses(addresses)),
                qPrintable(listening ? parser.value(listenOption) : link));
    std::fflush(stdout);

    // On the network an unplug drops the connection and refuses new ones
    // for its time.
    const auto unplugNetwork = [&] {
        faults.logEvent("unplug");
        bridge.unplug();
        QTimer::singleShot(int(faultSettings.unplugSeconds * 1000), &app, [&] {
            QString replugError;
            if (!bridge.listen(&replugError)) {
                printError(replugError);
                QCoreApplication::exit(1);
                return;
            }
            faults.logEvent("replug");
        });
    };
    const auto unplug = [&] {
        if (listening)
            return unplugNetwork();
        faults.logEvent("unplug");
        relay.stop();
        removeLink(relay.toolPortPath(), link);
        relay.unplug();
        QTimer::singleShot(int(faultSettings.unplugSeconds * 1000), &app, [&] {
            QString replugError;
            if (!relay.replug(&replugError)) {
                printError(replugError);
                QCoreApplication::exit(1);
                return;
            }
            relay.start();
            if (!createLink(relay.toolPortPath(), link, &replugError)) {
                printError(replugError);
                QCoreApplication::exit(1);
                return;
            }
            faults.logEvent("replug");
        });
    };
    // A stall and an unplug together: the unplug follows the stall.
    const auto lineFault = [&] {
        if (faultSettings.stallSeconds > 0) {
            // Logged once the line no longer reads, so that a request sent
            // after the log line has certainly waited through the stall.
            relay.setStalled(true);
            faults.logEvent("stall-begin");
            QTimer::singleShot(int(faultSettings.stallSeconds * 1000), &app, [&] {
                relay.setStalled(false);
                faults.logEvent("stall-end");
                if (faultSettings.unplugSeconds > 0)
                    unplug();
            });
        } else if (faultSettings.unplugSeconds > 0) {
            unplug();
        }
    };
    for (const Silence &silence : silences) {
        const QByteArray drive = QByteArray::number(addresses.at(silence.drive));
        QTimer::singleShot(qRound64(silence.at * 1000), &app, [&, silence, drive] {
            relay.setDriveCut(silence.drive, true);
            faults.logEvent(QByteArray("silence-begin drive=" + drive).constData());
            if (silence.lasts > 0)
                QTimer::singleShot(qRound64(silence.lasts * 1000), &app, [&, silence, drive] {
                    relay.setDriveCut(silence.drive, false);
                    faults.logEvent(QByteArray("silence-end drive=" + drive).constData());
                });
        });
    }
    QTimer faultTimer;
    if (faultSettings.stallSeconds > 0 || faultSettings.unplugSeconds > 0) {
        faultTimer.setInterval(int(faultSettings.faultEverySeconds * 1000));
        QObject::connect(&faultTimer, &QTimer::timeout, &app, lineFault);
        QTimer::singleShot(int(faultSettings.faultAtSeconds * 1000), &app, [&] {
            lineFault();
            if (faultSettings.faultEverySeconds > 0)
                faultTimer.start();
        });
    }

    const int rc = app.exec();

    relay.stop();
    for (const auto &server : servers)
        server->disconnectDevice();
    if (!listening && !relay.toolPortPath().isEmpty())
        removeLink(relay.toolPortPath(), link);
    return rc;
}
