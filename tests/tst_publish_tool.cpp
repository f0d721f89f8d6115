// Publishing through the built tool: the simulator on a pseudo-terminal (or
// listening as a gateway), a real mosquitto broker on a loopback port of the
// test's own, and a subscriber in the test. What was published is checked
// against the simulator's answer log; waits are for messages and files.

#include "hex.h"
#include "mqtt_broker.h"
#include "register_decoder.h"
#include "register_map.h"
#include "simulated_drive.h"
#include "tool_run.h"
#include "value_names.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <map>

namespace {

const QString prefix = QStringLiteral("plant/line1");

QString topic(int address, const char *leaf) { return QStringLiteral("%1/%2/%3").arg(prefix).arg(address).arg(leaf); }
const QString tool_topic = prefix + QStringLiteral("/online");

using Registers = QList<int>;

// Each drive's answers as the simulator sent them unchanged, in order.
std::map<int, QList<Registers>> logged_answers(const QString &answer_log)
{
    std::map<int, QList<Registers>> answers;
    for (const QString &line : file_text(answer_log).split('\n')) {
        const QStringList fields = line.split(' ');
        if (fields.size() < 3 || fields[1] != "ok")
            continue;
        const QByteArray bytes = from_hex(fields[2]);
        if (bytes.size() != 3 + 2 * modbus::register_count + 2 || bytes[1] != 0x03)
            continue;
        Registers regs;
        for (int k = 0; k < modbus::register_count; ++k)
            regs << quint8(bytes[3 + 2 * k]) * 256 + quint8(bytes[4 + 2 * k]);
        answers[quint8(bytes[0])] << regs;
    }
    return answers;
}

int logged_count(const QString &answer_log)
{
    int n = 0;
    for (const auto &entry : logged_answers(answer_log))
        n += int(entry.second.size());
    return n;
}

Registers registers_of(const QJsonObject &message)
{
    Registers regs;
    for (const QJsonValue &v : message.value(QStringLiteral("registers")).toArray())
        regs << v.toInt();
    return regs;
}

// `got` is `sent` in order, but for one at either end: the first answer may
// come before the broker has taken the connection, the last after the port
// closed. Empty, or what differs.
QString run_differs(const QList<Registers> &got, QList<Registers> sent)
{
    if (got.isEmpty())
        return QStringLiteral("nothing");
    if (!sent.isEmpty() && sent.first() != got.first())
        sent.removeFirst();
    if (sent.size() < got.size() || sent.size() > got.size() + 1)
        return QStringLiteral("%1 of %2 answers").arg(got.size()).arg(sent.size());
    if (sent.mid(0, got.size()) != got)
        return QStringLiteral("not the answers, in order");
    return {};
}

// Every state message of each drive against its answers in the log: the
// registers, and each value as the window shows those registers.
QString published_differs(const Subscriber &sub, const QString &answer_log, const QList<int> &drives)
{
    const auto logged = logged_answers(answer_log);
    for (int address : drives) {
        QList<Registers> got;
        for (const Message &m : sub.on(topic(address, "state"))) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            if (o.value(QStringLiteral("address")).toInt() != address || m.retained)
                return QStringLiteral("drive %1: a message of another drive, or retained").arg(address);
            const Registers regs = registers_of(o);
            std::vector<std::int32_t> raw(regs.begin(), regs.end());
            if (raw.size() != std::size_t(modbus::register_count))
                return QStringLiteral("drive %1: %2 registers").arg(address).arg(raw.size());
            modbus::DriveRegisters drive;
            modbus::decode_registers(raw, drive);
            const auto texts = modbus::display_texts(drive);
            const QJsonObject values = o.value(QStringLiteral("values")).toObject();
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const QString text = values.value(QLatin1String(value_names[i].key)).toObject().value("text").toString();
                if (text.toStdString() != texts[i])
                    return QStringLiteral("drive %1: %2 is '%3'").arg(address).arg(value_names[i].key, text);
            }
            got << regs;
        }
        if (const QString why = run_differs(got, logged.count(address) ? logged.at(address) : QList<Registers>{});
            !why.isEmpty())
            return QStringLiteral("drive %1: %2").arg(address).arg(why);
    }
    return {};
}

// Each address's rows of a recording, their registers in order.
std::map<int, QList<Registers>> recorded_rows(const QString &csv)
{
    return recorded_rows_as<Registers>(csv, modbus::register_count, [](const QStringList &fields) {
        Registers regs;
        for (const QString &f : fields)
            regs << f.toInt();
        return regs;
    });
}

QByteArrayList payloads(const Subscriber &sub, const QString &name) { return sub.payloads(name); }

bool last_is(const Subscriber &sub, const QString &name, const QByteArray &payload)
{
    return QTest::qWaitFor(
        [&] {
            const QByteArrayList got = sub.payloads(name);
            return !got.isEmpty() && got.last() == payload;
        },
        mqtt_wait_ms);
}

// The built tool, as a service machine runs it: no display.
class Tool {
public:
    explicit Tool(const QStringList &args, const QProcessEnvironment &extra = {}, bool window = false)
    {
        QProcessEnvironment env = tool_environment();
        env.remove("KESTRUNE_MQTT_USER");
        env.remove("KESTRUNE_MQTT_PASSWORD");
        if (window)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KESTRUNE_BIN), args);
        process.closeWriteChannel();
    }
    ~Tool()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Ends it as a service manager would, and waits for its end.
    int stop()
    {
        if (process.state() == QProcess::Running)
            ::kill(pid_t(process.processId()), SIGTERM);
        return finish();
    }
    int finish()
    {
        const Run run = finished_run(process);
        err += run.err;
        return run.code;
    }
    QProcess process;
    QString err;
};

QStringList publishing(const Broker &broker, int port, const QStringList &more = {"--publish-every", "0"})
{
    return QStringList{"--publish", broker.url(port, prefix)} + more;
}

} // namespace

class TestPublishTool : public QObject {
    Q_OBJECT

    std::unique_ptr<Broker> broker;

private slots:
    void init()
    {
        if (QLatin1String(KESTRUNE_MOSQUITTO).isEmpty() || QLatin1String(KESTRUNE_MOSQUITTO_PASSWD).isEmpty())
            QSKIP("mosquitto and mosquitto_passwd are not installed (Debian: mosquitto)");
        broker = std::make_unique<Broker>();
        QVERIFY(broker->setUp());
        QVERIFY(broker->start());
    }
    void cleanup() { broker.reset(); }

    // Every answer published as the drive sent it, each drive on its own
    // topic; online while it runs, and offline, with the tool, at a clean end.
    void every_answer_published_data()
    {
        QTest::addColumn<QStringList>("drives");
        QTest::newRow("one drive") << QStringList{"--address", "1"};
        QTest::newRow("several drives") << QStringList{"--address", "1,2", "--cycle", "line"};
    }
    void every_answer_published()
    {
        QFETCH(QStringList, drives);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive sim({"--address", drives.at(1), "--answer-log", log});
        QVERIFY(sim.ready());
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        Tool tool(QStringList{"--no-window", sim.link, "--duration", "2"} + drives + publishing(*broker, broker->open_port));
        QCOMPARE(tool.finish(), 0);
        QCOMPARE(tool.err, QString());
        QList<int> addresses;
        for (const QString &a : drives.at(1).split(','))
            addresses << a.toInt();
        for (int address : addresses) {
            QVERIFY(last_is(sub, topic(address, "online"), "false"));
            QCOMPARE(payloads(sub, topic(address, "online")), (QByteArrayList{"true", "false"}));
            QVERIFY(sub.on(topic(address, "state")).size() >= 10);
        }
        QVERIFY(last_is(sub, tool_topic, "false"));
        // Retained for whoever comes later.
        Subscriber later(broker->open_port, prefix);
        QVERIFY(later.ready());
        QVERIFY(later.wait_for(topic(1, "online"), 1));
        QVERIFY(later.on(topic(1, "online")).first().retained);
        QCOMPARE(later.on(topic(1, "online")).first().payload, QByteArray("false"));
        const QString differs = published_differs(sub, log, addresses);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        // The status text is the window's.
        const QJsonObject first = QJsonDocument::fromJson(sub.on(topic(1, "state")).first().payload).object();
        QCOMPARE(first.value("status").toString(), QStringLiteral("runing"));
    }

    // A drive that stops answering is said offline while the tool runs on,
    // and online again once it answers.
    void silent_drive_offline_data()
    {
        QTest::addColumn<QString>("addresses");
        QTest::newRow("one drive") << "1";
        QTest::newRow("several drives") << "1,2";
    }
    void silent_drive_offline()
    {
        QFETCH(QString, addresses);
        SimulatedDrive sim({"--address", addresses, "--silence-after", "1:1:2"});
        QVERIFY(sim.ready());
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        Tool tool(QStringList{"--no-window", sim.link, "--address", addresses} + publishing(*broker, broker->open_port));
        QVERIFY(last_is(sub, topic(1, "online"), "true"));
        QVERIFY(last_is(sub, topic(1, "online"), "false"));
        QCOMPARE(tool.process.state(), QProcess::Running);
        if (addresses.contains(','))
            QCOMPARE(payloads(sub, topic(2, "online")), QByteArrayList{"true"});
        QVERIFY(last_is(sub, topic(1, "online"), "true"));
        QCOMPARE(payloads(sub, topic(1, "online")), (QByteArrayList{"true", "false", "true"}));
        QCOMPARE(tool.stop(), 0);
        QVERIFY(last_is(sub, topic(1, "online"), "false"));
    }

    // The line gone (the pseudo-terminal hung up, the gateway's listener
    // closed): every drive offline while the tool waits for it to come back.
    void port_lost_data()
    {
        QTest::addColumn<bool>("gateway");
        QTest::newRow("pseudo-terminal") << false;
        QTest::newRow("gateway") << true;
    }
    void port_lost()
    {
        QFETCH(bool, gateway);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const int port = probe.serverPort();
        probe.close();
        const QString url = QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(port);
        SimulatedDrive line({"--address", "1,2"});
        QProcess listener;
        if (gateway) {
            listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            listener.start(QStringLiteral(KESTRUNE_DRIVE_SIM), {"--address", "1,2", "--listen", url});
            QVERIFY(listener.waitForStarted());
            QVERIFY(QTest::qWaitFor([&] { return listener.state() != QProcess::Running || accepts(port); }, mqtt_wait_ms));
        } else {
            QVERIFY(line.ready());
        }
        QProcess &sim = gateway ? listener : line.process;
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        Tool tool(QStringList{"--no-window", gateway ? url : line.link, "--address", "1,2"}
                  + publishing(*broker, broker->open_port));
        for (int address : {1, 2})
            QVERIFY(last_is(sub, topic(address, "online"), "true"));
        sim.kill();
        sim.waitForFinished();
        for (int address : {1, 2})
            QVERIFY(last_is(sub, topic(address, "online"), "false"));
        QCOMPARE(tool.process.state(), QProcess::Running);
        QCOMPARE(payloads(sub, tool_topic).last(), QByteArray("true"));
        tool.stop();
    }

    // The tool killed: the broker's wills say every drive and the tool offline.
    void killed_tool()
    {
        SimulatedDrive sim({"--address", "1,2"});
        QVERIFY(sim.ready());
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        Tool tool(QStringList{"--no-window", sim.link, "--address", "1,2"} + publishing(*broker, broker->open_port));
        // Online is said once the drive's will is set.
        for (int address : {1, 2})
            QVERIFY(last_is(sub, topic(address, "online"), "true"));
        tool.process.kill();
        tool.process.waitForFinished();
        for (const QString &name : {topic(1, "online"), topic(2, "online"), tool_topic})
            QVERIFY2(last_is(sub, name, "false"), qPrintable(name));
        Subscriber later(broker->open_port, prefix);
        QVERIFY(later.ready());
        for (const QString &name : {topic(1, "online"), topic(2, "online"), tool_topic}) {
            QVERIFY(later.wait_for(name, 1));
            QCOMPARE(later.on(name).first().payload, QByteArray("false"));
            QVERIFY(later.on(name).first().retained);
        }
    }

    // The broker killed and started again mid-run: every answer is recorded
    // all the same, the trouble is said once, and publishing comes back by itself.
    void broker_restarted()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        const QString csv = dir.filePath("drives.csv");
        SimulatedDrive sim({"--address", "1,2", "--answer-log", log});
        QVERIFY(sim.ready());
        auto sub = std::make_unique<Subscriber>(broker->open_port, prefix);
        QVERIFY(sub->ready());
        Tool tool(QStringList{"--no-window", sim.link, "--address", "1,2", "--cycle", "line", "--record", csv}
                  + publishing(*broker, broker->open_port));
        QVERIFY(sub->wait_for(topic(2, "state"), 5));
        sub.reset();
        broker->kill();
        // Answers go on while the broker is away.
        const int before = logged_count(log);
        QVERIFY(QTest::qWaitFor([&] { return logged_count(log) >= before + 20; }, mqtt_wait_ms));
        QVERIFY(broker->start());
        sub = std::make_unique<Subscriber>(broker->open_port, prefix);
        QVERIFY(sub->ready());
        // The restarted broker kept nothing: the states are said again, and answers published.
        for (int address : {1, 2}) {
            QVERIFY(last_is(*sub, topic(address, "online"), "true"));
            QVERIFY(sub->wait_for(topic(address, "state"), 5));
        }
        QCOMPARE(tool.stop(), 0);
        const QStringList lines = tool.err.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == 2 && lines.at(0).contains("127.0.0.1:") && lines.at(1).contains("dropped"),
                 qPrintable(tool.err));
        const auto logged = logged_answers(log);
        for (const auto &[address, rows] : recorded_rows(csv)) {
            const QString why = run_differs(rows, logged.at(address));
            QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("drive %1: %2").arg(address).arg(why)));
        }
        QCOMPARE(recorded_rows(csv).size(), std::size_t(2));
    }

    // A login the broker refuses is one line, and the run polls and records
    // on; the right one, from the environment or a file, publishes.
    void login_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("in_file");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right, environment") << Broker::user << Broker::password << false << true;
        QTest::newRow("right, file") << Broker::user << Broker::password << true << true;
        QTest::newRow("wrong password") << Broker::user << "guess" << false << false;
        QTest::newRow("none") << "" << "" << false << false;
    }
    void login()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, in_file);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString csv = dir.filePath("drive.csv");
        SimulatedDrive sim;
        QVERIFY(sim.ready());
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        QProcessEnvironment env;
        QStringList more{"--publish-every", "0"};
        if (in_file) {
            QFile file(dir.filePath("login"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write((user + '\n' + password + '\n').toUtf8());
            file.close();
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            more << "--publish-credentials" << file.fileName();
        } else if (!user.isEmpty()) {
            env.insert("KESTRUNE_MQTT_USER", user);
            env.insert("KESTRUNE_MQTT_PASSWORD", password);
        }
        const QString trace = dir.filePath("line.log");
        Tool tool(QStringList{"--no-window", sim.link, "--duration", "2", "--record", csv, "--trace=" + trace}
                      + publishing(*broker, broker->login_port, more),
                  env);
        QCOMPARE(tool.finish(), 0);
        QVERIFY(recorded_rows(csv)[1].size() >= 10);
        if (accepted) {
            QCOMPARE(tool.err, QString());
            QVERIFY(sub.on(topic(1, "state")).size() >= 10);
            return;
        }
        QVERIFY(sub.on(topic(1, "state")).isEmpty());
        const QStringList lines = tool.err.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == 2 && lines.at(0).contains("not authori") && lines.at(1).contains("dropped"),
                 qPrintable(tool.err));
        // The trace has every attempt, the first too, and the refusals.
        const QString traced = file_text(trace);
        QVERIFY2(traced.contains(QStringLiteral("MQTT: connecting to 127.0.0.1:%1 (attempt 1)").arg(broker->login_port)),
                 qPrintable(traced));
        QVERIFY(traced.contains("not authori"));
    }

    // Mistakes: one line each and exit status 2, before any port is opened.
    void mistakes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::newRow("not mqtt") << QStringList{"--no-window", "--publish", "http://h/x"} << "not an mqtt";
        QTest::newRow("no prefix") << QStringList{"--no-window", "--publish", "mqtt://h"} << "no topic prefix";
        QTest::newRow("wildcard") << QStringList{"--no-window", "--publish", "mqtt://h/a/#"} << "+ or #";
        QTest::newRow("login in the url") << QStringList{"--no-window", "--publish", "mqtt://u:p@h/x"} << "login";
        QTest::newRow("bad period") << QStringList{"--no-window", "--publish", "mqtt://h/x", "--publish-every", "-1"}
                                    << "from 0 to 86400";
        QTest::newRow("ca without tls") << QStringList{"--no-window", "--publish", "mqtt://h/x", "--publish-ca", "ca.crt"}
                                        << "is for mqtts://";
        QTest::newRow("every without publish") << QStringList{"--no-window", "--publish-every", "0"}
                                               << "'--publish-every' without '--publish'";
        QTest::newRow("survey") << QStringList{"--survey", "--publish", "mqtt://h/x"} << "with the window or '--no-window'";
        QTest::newRow("parameters") << QStringList{"--save-parameters", "p.ini", "--publish", "mqtt://h/x"}
                                    << "with the window or '--no-window'";
        QTest::newRow("credentials unreadable")
            << QStringList{"--no-window", "--publish", "mqtt://h/x", "--publish-credentials", "no such file"}
            << "--publish-credentials";
        QTest::newRow("CA unreadable")
            << QStringList{"--no-window", "--publish", "mqtts://h/x", "--publish-ca", "no such CA.crt"}
            << "no such CA.crt";
    }
    void mistakes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive sim({"--answer-log", log});
        QVERIFY(sim.ready());
        Tool tool(args + QStringList{sim.link});
        QCOMPARE(tool.finish(), 2);
        QVERIFY2(tool.err.count('\n') == 1 && tool.err.contains(said), qPrintable(tool.err));
        QCOMPARE(logged_count(log), 0);
    }

    void replay_refused()
    {
        QTemporaryDir dir;
        const QString csv = dir.filePath("run.csv");
        Tool tool({"--replay", csv, "--publish", "mqtt://h/x"}, {}, true);
        QCOMPARE(tool.finish(), 2);
        QVERIFY2(tool.err.count('\n') == 1 && tool.err.contains("--publish"), qPrintable(tool.err));
    }

    // The window publishes what it polls, and says its drive gone when it closes.
    void window_publishes()
    {
        SimulatedDrive sim;
        QVERIFY(sim.ready());
        Subscriber sub(broker->open_port, prefix);
        QVERIFY(sub.ready());
        Tool tool(QStringList{sim.link} + publishing(*broker, broker->open_port), {}, true);
        QVERIFY(sub.wait_for(topic(1, "state"), 3));
        QVERIFY(last_is(sub, topic(1, "online"), "true"));
        tool.stop();
        QVERIFY(last_is(sub, topic(1, "online"), "false"));
        QVERIFY(last_is(sub, tool_topic, "false"));
    }
};

QTEST_GUILESS_MAIN(TestPublishTool)
#include "tst_publish_tool.moc"
