#include "command_line.h"
#include "hex.h"
#include "kestrune_v5_2.h"
#include "window_test_access.h"
#ifndef Q_OS_WIN
#include "pty_line.h"
#endif
#include "ui_kestrune_v5_2.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString poll_frame = QStringLiteral("01 03 00 00 00 1A C4 01");

CommandLine parse(const QStringList &args) { return parse_command_line(QStringList{"kestrune"} + args); }

QString ports_text(const std::map<int, QString> &ports)
{
    QStringList parts;
    for (const auto &[port, device] : ports)
        parts << QStringLiteral("%1=%2").arg(port).arg(device);
    return parts.join(' ');
}

void forget_port_devices()
{
    for (int port = SerialPortControl::first_port; port <= SerialPortControl::last_port; ++port)
        SerialPortControl::setDeviceOverride(port, {});
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        forget_port_devices();
        qunsetenv("KESTRUNE_COM1");
    }

    void good_lines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("ports");
        QTest::addColumn<int>("startup");
        QTest::newRow("none") << QStringList{} << "" << 1;
        QTest::newRow("DEVICE") << QStringList{"/dev/ttyUSB0"} << "1=/dev/ttyUSB0" << 1;
#ifdef Q_OS_WIN
        // Windows opens a relative path from the working folder itself.
        QTest::newRow("port name") << QStringList{"COM15"} << "1=COM15" << 1;
        QTest::newRow("relative path") << QStringList{"sub/drive"} << "1=sub/drive" << 1;
#else
        // As the manual shows it: under /dev, whatever the working folder holds.
        QTest::newRow("name under /dev") << QStringList{"ttyUSB0"} << "1=/dev/ttyUSB0" << 1;
        QTest::newRow("--port name under /dev") << QStringList{"--port", "2=ttyS0"} << "2=/dev/ttyS0" << 2;
        QTest::newRow("relative path") << QStringList{"sub/drive"} << "1=" + QDir::current().filePath("sub/drive") << 1;
#endif
        QTest::newRow("--port 3 alone") << QStringList{"--port", "3=/dev/pts/7"} << "3=/dev/pts/7" << 3;
        QTest::newRow("--port=N=DEVICE") << QStringList{"--port=12=/dev/ttyS0"} << "12=/dev/ttyS0" << 12;
        QTest::newRow("lowest mapped port") << QStringList{"--port", "9=/dev/b", "--port", "2=/dev/a"}
                                            << "2=/dev/a 9=/dev/b" << 2;
        QTest::newRow("DEVICE and --port") << QStringList{"--port", "3=/dev/b", "/dev/a"} << "1=/dev/a 3=/dev/b" << 1;
        QTest::newRow("device with =") << QStringList{"--port", "4=/tmp/a=b"} << "4=/tmp/a=b" << 4;
        // A gateway's address is no path, relative or not.
        QTest::newRow("a Modbus TCP gateway") << QStringList{"tcp://192.0.2.7"} << "1=tcp://192.0.2.7" << 1;
        QTest::newRow("--port on RTU over TCP") << QStringList{"--port", "2=rtu+tcp://10.0.0.9:4001"}
                                                << "2=rtu+tcp://10.0.0.9:4001" << 2;
        QTest::newRow("a scheme in capitals") << QStringList{"TCP://192.0.2.7"} << "1=TCP://192.0.2.7" << 1;
        QTest::newRow("Qt's options left to Qt")
            << QStringList{"-platform", "offscreen", "--style=fusion", "-reverse", "/dev/a"} << "1=/dev/a" << 1;
#ifndef Q_OS_WIN
        QTest::newRow("after --") << QStringList{"--", "-platform"} << "1=/dev/-platform" << 1;
#endif
    }
    void good_lines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, ports);
        QFETCH(int, startup);
        const CommandLine line = parse(args);
        QCOMPARE(int(line.action), int(CommandLine::Action::run));
        QCOMPARE(ports_text(line.ports), ports);
        QCOMPARE(line.startup_port(), startup);
        QCOMPARE(line.exit_code(), 0);
    }

    void bad_lines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named"); // what the message must quote
        QTest::newRow("unknown long") << QStringList{"--bogus"} << "'--bogus'";
        QTest::newRow("trace file left empty") << QStringList{"--trace="} << "'--trace='";
        QTest::newRow("record without a file") << QStringList{"--record"} << "'--record'";
        QTest::newRow("record to an empty name") << QStringList{"--record="} << "'--record'";
        QTest::newRow("unknown short") << QStringList{"-x"} << "'-x'";
        QTest::newRow("Qt's option without its value") << QStringList{"/dev/a", "-platform"} << "'-platform'";
        QTest::newRow("Qt's flag with a value") << QStringList{"-reverse=1"} << "'-r'";
        QTest::newRow("port 0") << QStringList{"--port", "0=/dev/a"} << "'--port 0=/dev/a'";
        QTest::newRow("port 13") << QStringList{"--port", "13=/dev/a"} << "'--port 13=/dev/a'";
        QTest::newRow("port +3") << QStringList{"--port", "+3=/dev/a"} << "'--port +3=/dev/a'";
        QTest::newRow("port com3") << QStringList{"--port", "com3=/dev/a"} << "'--port com3=/dev/a'";
        QTest::newRow("no number") << QStringList{"--port", "=/dev/a"} << "'--port =/dev/a'";
        QTest::newRow("missing =") << QStringList{"--port", "3"} << "'--port 3'";
        QTest::newRow("empty device") << QStringList{"--port", "3="} << "'--port 3='";
        QTest::newRow("no value") << QStringList{"--port"} << "'--port'";
        QTest::newRow("port twice") << QStringList{"--port", "3=/dev/a", "--port", "3=/dev/b"} << "'--port 3=/dev/b'";
        QTest::newRow("DEVICE and port 1") << QStringList{"--port", "1=/dev/a", "/dev/b"} << "'/dev/b'";
        QTest::newRow("two DEVICEs") << QStringList{"/dev/a", "/dev/b"} << "'/dev/b'";
        QTest::newRow("empty DEVICE") << QStringList{""} << "DEVICE";
        QTest::newRow("two jobs") << QStringList{"--no-window", "--save-parameters", "p.ini"} << "'--no-window'";
        QTest::newRow("restore twice") << QStringList{"--restore-parameters", "a", "--restore-parameters", "b"}
                                       << "'--restore-parameters' is given more than once";
        QTest::newRow("compare thrice") << QStringList{"--compare-parameters", "a", "--compare-parameters", "b",
                                                       "--compare-parameters", "c"}
                                        << "'--compare-parameters' is given more than twice";
        QTest::newRow("--yes without a restore") << QStringList{"--save-parameters", "p.ini", "--yes"} << "'--yes'";
        QTest::newRow("--address in the window") << QStringList{"--address", "5"} << "'--address'";
        QTest::newRow("address 0") << QStringList{"--no-window", "--address", "0"} << "'--address 0'";
        QTest::newRow("address 256") << QStringList{"--no-window", "--address", "256"} << "'--address 256'";
        QTest::newRow("cycle 0.3") << QStringList{"--no-window", "--cycle", "0.3"} << "'--cycle 0.3'";
        QTest::newRow("duration with a restore") << QStringList{"--restore-parameters", "p", "--duration", "5"}
                                                 << "'--duration'";
        QTest::newRow("duration 0") << QStringList{"--no-window", "--duration", "0"} << "'--duration 0'";
        // No file in the working folder named "http:", and no second reason
        // when the port later fails to open.
        QTest::newRow("a scheme of no transport")
            << QStringList{"http://127.0.0.1:80"}
            << "'http://127.0.0.1:80': no transport 'http://'; a gateway is tcp://HOST[:PORT] or rtu+tcp://HOST:PORT";
        QTest::newRow("--port with a scheme of no transport") << QStringList{"--port", "2=HTTPS://gw"}
                                                              << "no transport 'HTTPS://'";
        QTest::newRow("gateway port out of range") << QStringList{"tcp://127.0.0.1:99999"}
                                                   << "'tcp://127.0.0.1:99999': not a network address";
        QTest::newRow("RTU over TCP without a port") << QStringList{"--port", "3=rtu+tcp://gw"}
                                                     << "'rtu+tcp://gw': RTU over TCP needs a port";
        // Not port 502: the colon says a port was meant and left out.
        QTest::newRow("gateway with an empty port") << QStringList{"tcp://127.0.0.1:"}
                                                    << "'tcp://127.0.0.1:': no port after ':': use tcp://HOST[:PORT]";
        QTest::newRow("UDP, named") << QStringList{"udp://127.0.0.1:502"} << "no transport 'udp://'";
        QTest::newRow("RTU over TCP in capitals, without a port") << QStringList{"RTU+TCP://gw"}
                                                                  << "'RTU+TCP://gw': RTU over TCP needs a port";
        // The trace file only comes after '=': the word after a bare --trace
        // was the device, and the real device is one too many.
        QTest::newRow("--trace FILE DEVICE") << QStringList{"--trace", "line.log", "/dev/ttyUSB0"}
                                             << "unexpected argument '/dev/ttyUSB0': a trace file is given as "
                                                "'--trace=line.log'";
    }
    void bad_lines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        const CommandLine line = parse(args);
        QCOMPARE(int(line.action), int(CommandLine::Action::fail));
        QVERIFY(line.exit_code() != 0);
        QVERIFY2(line.message.contains(named), qPrintable(line.message));
        QVERIFY2(line.message.contains("kestrune --help"), qPrintable(line.message));
        QVERIFY(!line.message.contains('\n'));
        QVERIFY(line.ports.empty());
    }

    void trace_and_record_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("trace");
        QTest::addColumn<QString>("trace_file");
        QTest::addColumn<QString>("record_file");
        QTest::addColumn<QString>("ports");
        QTest::newRow("neither") << QStringList{"/dev/a"} << false << "" << "" << "1=/dev/a";
        QTest::newRow("trace to stderr") << QStringList{"--trace"} << true << "" << "" << "";
        QTest::newRow("word after --trace is the device")
            << QStringList{"--trace", "/dev/a"} << true << "" << "" << "1=/dev/a";
        QTest::newRow("trace to a file") << QStringList{"--trace=line.log", "/dev/a"} << true << "line.log" << ""
                                         << "1=/dev/a";
        QTest::newRow("record") << QStringList{"--record", "run.csv", "/dev/a"} << false << "" << "run.csv"
                                << "1=/dev/a";
        QTest::newRow("both") << QStringList{"--record=run.csv", "--trace", "--port", "2=/dev/b"} << true << ""
                              << "run.csv" << "2=/dev/b";
    }
    void trace_and_record()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, trace);
        QFETCH(QString, trace_file);
        QFETCH(QString, record_file);
        QFETCH(QString, ports);
        const CommandLine line = parse(args);
        QCOMPARE(int(line.action), int(CommandLine::Action::run));
        QCOMPARE(line.trace, trace);
        QCOMPARE(line.trace_file, trace_file);
        QCOMPARE(line.record_file, record_file);
        QCOMPARE(ports_text(line.ports), ports);
    }

    void service_options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("files");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("cycle_ms");
        QTest::addColumn<double>("duration_s");
        using Mode = ServiceOptions::Mode;
        QTest::newRow("the window") << QStringList{"/dev/a"} << int(Mode::window) << "" << -1 << -1 << -1.0;
        QTest::newRow("save") << QStringList{"--save-parameters", "p.ini", "/dev/a"} << int(Mode::save_parameters)
                              << "p.ini" << -1 << -1 << -1.0;
        QTest::newRow("compare two files") << QStringList{"--compare-parameters", "a", "--compare-parameters=b"}
                                           << int(Mode::compare_parameters) << "a b" << -1 << -1 << -1.0;
        QTest::newRow("restore at 0.5 s") << QStringList{"--restore-parameters", "p", "--yes", "--cycle", "0.5"}
                                          << int(Mode::restore_parameters) << "p" << -1 << 500 << -1.0;
        QTest::newRow("no window") << QStringList{"--no-window", "--address", "5", "--cycle", "0.2", "--duration", "1.5"}
                                   << int(Mode::no_window) << "" << 5 << 200 << 1.5;
    }
    void service_options()
    {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QFETCH(QString, files);
        QFETCH(int, address);
        QFETCH(int, cycle_ms);
        QFETCH(double, duration_s);
        const CommandLine line = parse(args);
        QCOMPARE(int(line.action), int(CommandLine::Action::run));
        QCOMPARE(int(line.service.mode), mode);
        QCOMPARE(QStringList({line.service.file, line.service.other_file}).join(' ').trimmed(), files);
        QCOMPARE(line.service.address.value_or(-1), address);
        QCOMPARE(line.service.cycle_ms.value_or(-1), cycle_ms);
        QCOMPARE(line.service.duration_s.value_or(-1.0), duration_s);
    }

    void help_and_version()
    {
        const CommandLine help = parse({"--port", "3=/dev/a", "--help"});
        QCOMPARE(int(help.action), int(CommandLine::Action::show_help));
        QCOMPARE(help.exit_code(), 0);
        QVERIFY2(help.message.contains("Usage: kestrune [options] [DEVICE]"), qPrintable(help.message));
        QVERIFY(help.message.contains("--port <N=DEVICE>"));
        QVERIFY(!help.message.contains("--help-all")); // Qt's options are not taken
        // The exits of every job, the comparison's as diff's.
        QVERIFY2(help.message.contains("Exit status:\n"), qPrintable(help.message));
        QVERIFY2(help.message.contains(QRegularExpression("\n  --compare-parameters +all the same +some differ +could not "
                                                          "compare\n")),
                 qPrintable(help.message));
        for (const QString job : {"the window, --replay", "--save-parameters", "--restore-parameters", "--no-window",
                                  "--help, --version"})
            QVERIFY2(help.message.contains("\n  " + job + "  "), qPrintable(job));
        for (const QString &line : help.message.split('\n'))
            QVERIFY2(line.size() <= 80, qPrintable(line));

        const CommandLine version = parse({"-v"});
        QCOMPARE(int(version.action), int(CommandLine::Action::show_version));
        QCOMPARE(version.message, QString("kestrune " KESTRUNE_VERSION));
    }

    // The built program: mistakes, help and version end before QApplication
    // exists, so a window system that cannot be loaded never comes into play.
    void program_ends_before_any_window_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("version") << QStringList{"--version"} << 0 << "kestrune " KESTRUNE_VERSION "\n" << "";
        QTest::newRow("bad port") << QStringList{"--port", "13=/dev/a"} << 2 << ""
                                  << "kestrune: '--port 13=/dev/a': the port number must be 1 to 12; "
                                     "see 'kestrune --help'\n";
        QTest::newRow("unknown") << QStringList{"--bogus"} << 2 << ""
                                 << "kestrune: unknown option '--bogus'; see 'kestrune --help'\n";
        QTest::newRow("bad gateway address, said once")
            << QStringList{"--no-window", "rtu+tcp://127.0.0.1"} << 2 << ""
            << "kestrune: 'rtu+tcp://127.0.0.1': RTU over TCP needs a port: rtu+tcp://HOST:PORT; see 'kestrune --help'\n";
    }
    void program_ends_before_any_window()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, args);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exit_code);
        QString got_out = QString::fromLocal8Bit(program.readAllStandardOutput());
        QString got_err = QString::fromLocal8Bit(program.readAllStandardError());
#ifdef Q_OS_WIN
        // The C library's text mode ends lines there with CR LF.
        got_out.replace("\r\n", "\n");
        got_err.replace("\r\n", "\n");
#endif
        QCOMPARE(got_out, out);
        QCOMPARE(got_err, err);
    }

#ifndef Q_OS_WIN
    // These need a pseudo-terminal.
    // The built program, offscreen, polls the device its command line names.
    void program_polls_named_device_data()
    {
        QTest::addColumn<QStringList>("args"); // DEV stands for the pty
        QTest::newRow("DEVICE") << QStringList{"DEV"};
        QTest::newRow("--port 3") << QStringList{"--port", "3=DEV"};
    }
    void program_polls_named_device()
    {
        QFETCH(QStringList, args);
        PtyLine line;
        QVERIFY(line.ok());
        args.replaceInStrings("DEV", line.device);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, args);
        QVERIFY(program.waitForStarted());
        const QByteArray got = line.receive_bytes(24, 10000);
        program.kill();
        program.waitForFinished();
        QVERIFY2(got.size() >= 24, qPrintable(to_hex(got)));
        QCOMPARE(to_hex(got.left(24)), QStringList({poll_frame, poll_frame, poll_frame}).join(' '));
    }

    // Outputs that are not files, and a FIFO that nothing reads, are refused
    // before anything is written or polled: one line and exit 2, and nothing
    // on the serial line.
    void program_refuses_outputs_data()
    {
        // DEV: the tool's line; TTY: another terminal; DIR: a fresh folder.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("err");
        QTest::newRow("record to the serial line") << QStringList{"--record", "DEV", "DEV"}
                                                   << "kestrune: --record: DEV is the serial line DEV, not a file";
        QTest::newRow("trace to the serial line") << QStringList{"--trace=DEV", "DEV"}
                                                  << "kestrune: --trace: DEV is the serial line DEV, not a file";
        QTest::newRow("record to a terminal") << QStringList{"--record", "TTY", "DEV"}
                                              << "kestrune: --record: TTY is a terminal, not a file";
        QTest::newRow("record to /dev/null") << QStringList{"--record", "/dev/null", "DEV"}
                                             << "kestrune: --record: /dev/null is a device, not a file";
        QTest::newRow("record where the trace goes")
            << QStringList{"--trace=DIR/line.log", "--record", "DIR/./line.log", "DEV"}
            << "kestrune: --record: DIR/./line.log is the file the trace goes to";
        QTest::newRow("record FIFO nobody reads") << QStringList{"--record", "DIR/fifo", "DEV"}
                                                  << "kestrune: --record: no program reads the FIFO DIR/fifo";
        QTest::newRow("trace FIFO nobody reads") << QStringList{"--trace=DIR/fifo", "DEV"}
                                                 << "kestrune: --trace: no program reads the FIFO DIR/fifo";
        QTest::newRow("trace to a full device") << QStringList{"--trace=/dev/full", "DEV"}
                                                << "kestrune: --trace: cannot write /dev/full: No space left on device";
    }
    void program_refuses_outputs()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, err);
        PtyLine line, terminal;
        QVERIFY(line.ok() && terminal.ok());
        QTemporaryDir dir;
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        err.replace("DEV", line.device).replace("TTY", terminal.device).replace("DIR", dir.path());
        args.replaceInStrings("DEV", line.device).replaceInStrings("TTY", terminal.device)
            .replaceInStrings("DIR", dir.path());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, args);
        const bool ended = program.waitForFinished(10000);
        if (!ended)
            program.kill();
        QVERIFY2(ended, "still running");
        QCOMPARE(program.exitCode(), 2);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()).trimmed(), err);
        QCOMPARE(to_hex(line.receive(100)), QString());
    }

    // A file name that is not UTF-8 names the file the operator typed.
    void program_keeps_the_bytes_of_a_file_name()
    {
        QTemporaryDir dir;
        const QByteArray name = QFile::encodeName(dir.path()) + "/\xff\xfe.csv";
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        program.setProcessEnvironment(env);
        // QProcess passes text; the shell passes the bytes.
        program.start("/bin/sh", {"-c", "exec \"$0\" --record \"$(printf '%s/\\377\\376.csv' \"$1\")\"",
                                  KESTRUNE_BIN, dir.path()});
        QVERIFY(program.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(::access(name.constData(), F_OK) == 0 || program.state() == QProcess::NotRunning,
                                 10000);
        program.kill();
        program.waitForFinished();
        QVERIFY2(::access(name.constData(), F_OK) == 0, qPrintable(QDir(dir.path()).entryList(QDir::Files).join(' ')));
    }

    void only_other_ports_mapped_starts_on_lowest()
    {
        PtyLine com3;
        QVERIFY(com3.ok());
        qputenv("KESTRUNE_COM1", com3.device.toLocal8Bit()); // not used: com1 is not where it starts
        const CommandLine line = parse({"--port", "5=/nonexistent/kestrune-tty", "--port", "3=" + com3.device});
        apply_port_devices(line);
        Kestrune_v5_2 window(line.startup_port());
        WindowTestAccess in(window);
        in.stop_read_cycle_timer();
        QCOMPARE(in.form().COM_Combo->currentText(), QString("com3"));
        QCOMPARE(in.port().CommPort(), 3);
        QCOMPARE(in.form().OPEN_COM_Command->text(), QString("CLOSE COM"));
        in.read_cycle_tick();
        QCOMPARE(to_hex(com3.receive()), poll_frame);
        QCOMPARE(in.form().Label_waring_code_note->text(), QString("wait for driver singal"));
    }

    // A link, as under /dev/serial/by-id, named for port 1 wins over the
    // environment; its tooltip shows the link.
    void port_device_wins_over_environment()
    {
        PtyLine line;
        QVERIFY(line.ok());
        QTemporaryDir dir;
        const QString link = dir.filePath("usb-Kestrune_Adapter_0001-if00-port0");
        QVERIFY(QFile::link(line.device, link));
        qputenv("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        apply_port_devices(parse({link}));
        Kestrune_v5_2 window;
        WindowTestAccess in(window);
        in.stop_read_cycle_timer();
        QCOMPARE(in.form().COM_Combo->currentText(), QString("com1"));
        QCOMPARE(in.form().OPEN_COM_Command->text(), QString("CLOSE COM"));
        in.read_cycle_tick();
        QCOMPARE(to_hex(line.receive()), poll_frame);
        QTRY_COMPARE(in.form().COM_Combo->itemData(0, Qt::ToolTipRole).toString().section('\n', 0, 0), link);
    }

    // Without a display the program says in one line what it needs and how
    // to try it headless, instead of Qt's advice to reinstall; -platform is
    // a display named.
    void no_display_said_in_one_line()
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(variable);
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, {"/nonexistent/kestrune-tty"});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()),
                 QString("kestrune: the window needs a desktop session (no DISPLAY or WAYLAND_DISPLAY here); "
                         "for a headless try, set QT_QPA_PLATFORM=offscreen\n"));

        PtyLine line;
        QVERIFY(line.ok());
        program.start(KESTRUNE_BIN, {"-platform", "offscreen", line.device});
        QVERIFY(program.waitForStarted());
        const QByteArray got = line.receive_bytes(8, 10000);
        program.kill();
        program.waitForFinished();
        QCOMPARE(to_hex(got), poll_frame);
    }

#endif

    // Every option --help lists has a heading of its own in the manual page,
    // not a line run into the text of the one before.
    void manual_page_heads_every_option()
    {
        QFile page(KESTRUNE_MAN_DIR "/kestrune.1");
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(page.readAll()).split('\n');
        QStringList headings;
        for (int i = 1; i < lines.size(); ++i)
            if (lines[i - 1] == ".TP")
                headings << lines[i];
        const QString help = parse({"--help"}).message;
        QRegularExpressionMatchIterator options = QRegularExpression("^  (?:-\\w, )?--([a-z-]+)", QRegularExpression::MultilineOption).globalMatch(help);
        int seen = 0;
        while (options.hasNext()) {
            const QString name = options.next().captured(1);
            const QString written = "\\-\\-" + QString(name).replace("-", "\\-");
            ++seen;
            QVERIFY2(std::any_of(headings.begin(), headings.end(),
                                 [&](const QString &h) {
                                     return QRegularExpression("^\\.B[IR]? " + QRegularExpression::escape(written) + "( |$)")
                                         .match(h)
                                         .hasMatch()
                                         || h.startsWith(".BR \\-" + name.left(1) + " \", \" " + written);
                                 }),
                     qPrintable("no heading for --" + name));
        }
        QVERIFY2(seen >= 16, "the options of --help were found");
    }

    // A job without a window that opens the system's own device unasked says
    // which; one that was named, in any of the three ways, says nothing.
    void unnamed_device_is_said()
    {
        qunsetenv("KESTRUNE_COM1");
        const QString system_device = SerialPortControl::devicePathFor(1);
        const QString note = parse({"--no-window"}).unnamed_device_note();
        if (system_device.isEmpty())
            QCOMPARE(note, QString());
        else
            QCOMPARE(note, "no DEVICE named: opening " + system_device + ", the system's port for com1");
        QCOMPARE(parse({"--save-parameters", "p.ini"}).unnamed_device_note().isEmpty(), system_device.isEmpty());
        QCOMPARE(parse({"--no-window", "/dev/ttyUSB0"}).unnamed_device_note(), QString());
        QCOMPARE(parse({"--no-window", "--port", "1=/dev/ttyUSB0"}).unnamed_device_note(), QString());
        QCOMPARE(parse({}).unnamed_device_note(), QString()); // the window shows its port list
        // Two files are compared with no port at all.
        QCOMPARE(parse({"--compare-parameters", "a", "--compare-parameters", "b"}).unnamed_device_note(), QString());
        qputenv("KESTRUNE_COM1", "/dev/ttyACM0");
        QCOMPARE(parse({"--no-window"}).unnamed_device_note(), QString());
    }

    // A named device that is missing leaves the window up, port closed.
    void missing_port_device_starts_closed()
    {
        apply_port_devices(parse({"--port", "2=/nonexistent/kestrune-tty"}));
        Kestrune_v5_2 window(2);
        WindowTestAccess in(window);
        in.stop_read_cycle_timer();
        QCOMPARE(in.form().COM_Combo->currentText(), QString("com2"));
        QCOMPARE(in.form().OPEN_COM_Command->text(), QString("OPEN COM"));
        QVERIFY(in.form().COM_Combo->isEnabled());
        QVERIFY(!in.form().Check_begin_read_modbus->isEnabled());
        in.read_cycle_tick();
        QCOMPARE(in.form().Label_waring_code_note->text(), QString("cann't open the COM , check the COM ID"));
        QTRY_COMPARE(in.form().COM_Combo->itemData(1, Qt::ToolTipRole).toString(),
                 QString("/nonexistent/kestrune-tty\nlast open failed: no such device: /nonexistent/kestrune-tty"));
    }
};

QTEST_MAIN(TestCommandLine)
#include "tst_command_line.moc"
