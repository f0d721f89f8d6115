// The publisher against a real mosquitto broker on the loopback, started per
// test with a configuration of its own, and a subscriber of libmosquitto's in
// the test. Waits are for messages at the subscriber and for the publisher's
// state, never for a stretch of time.

#include "answer_message.h"
#include "mqtt_publisher.h"
#include "publish_target.h"
#include "register_map.h"
#include "value_names.h"

#include "mqtt_broker.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <mosquitto.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
const QString kPrefix = QStringLiteral("plant/line 1");

// An answer whose values differ from field to field, with signed and
// two-register ones, at a time with a zone offset; `pulse` tells answers apart.
Answer make_answer(int address, int pulse = 70000)
{
    Answer a;
    a.at = QDateTime(QDate(2026, 5, 4), QTime(10, 11, 12, 345), QTimeZone(2 * 3600));
    a.address = address;
    a.registers.resize(modbus::register_count);
    for (int k = 0; k < modbus::register_count; ++k)
        a.registers[static_cast<std::size_t>(k)] = 100 + k;
    a.registers[modbus::reg_drive_flags] = 0b1011;
    a.registers[modbus::reg_modbus_speed] = 65536 - 300;
    a.registers[modbus::reg_pulse_count_high] = pulse >> 16;
    a.registers[modbus::reg_pulse_count_low] = pulse & 0xFFFF;
    a.registers[modbus::reg_status] = 0x11;
    a.registers[modbus::reg_motor_current] = 65536 - 3000;
    a.registers[modbus::reg_motor_speed] = 1234;
    a.registers[modbus::reg_motor_temperature] = 40;
    a.registers[modbus::reg_pulse_total_high] = 0xFFFF;
    a.registers[modbus::reg_pulse_total_low] = 0xFFFE;
    modbus::decode_registers(a.registers, a.drive);
    a.status_code = modbus::status_code_for(a.registers[modbus::reg_status]);
    a.byte_count = 2 * modbus::register_count;
    return a;
}

PublishOptions options_for(const QString &url, double every_s = 0)
{
    PublishOptions o;
    QString error;
    if (!parse_publish_target(url, &o.target, &error))
        qFatal("%s", qPrintable(error));
    o.every_s = every_s;
    return o;
}

bool started_and_connected(MqttPublisher &publisher)
{
    QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
    return publisher.start() && connected.wait(kWaitMs);
}

// How often the publisher has tried to connect, by the notes in `notes`.
int connection_attempts(const QSignalSpy &notes)
{
    return int(std::count_if(notes.begin(), notes.end(), [](const QList<QVariant> &a) {
        return a.at(0).toString().contains(QLatin1String("connecting to"));
    }));
}

// The message as Qt's own formatting writes it, the form readers have had
// since the first release: each field through QDateTime::toString,
// QByteArray::number and QByteArray::toDouble.
QByteArray message_by_qt(const Answer &answer, const QString &status, const QString &warning)
{
    const auto quoted = [](const QString &text) {
        QByteArray out = "\"";
        for (const char c : text.toUtf8()) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\')
                out += QByteArray("\\") + c;
            else if (u < 0x20)
                out += QJsonDocument(QJsonArray{QString(QChar(u))}).toJson(QJsonDocument::Compact).mid(2).chopped(2);
            else
                out += c;
        }
        return out + '"';
    };
    const auto number = [](double v) {
        return std::isfinite(v) ? QByteArray::number(v, 'g', QLocale::FloatingPointShortest) : QByteArray("null");
    };
    const int offset_s = answer.at.offsetFromUtc();
    const QDateTime at = answer.at.toOffsetFromUtc(offset_s);
    const int offset_min = std::abs(offset_s) / 60;
    const QString time = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                         + QStringLiteral("%1%2:%3")
                               .arg(offset_s < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                               .arg(offset_min / 60, 2, 10, QLatin1Char('0'))
                               .arg(offset_min % 60, 2, 10, QLatin1Char('0'));
    QByteArray out = "{\"address\":" + QByteArray::number(answer.address) + ",\"epoch_s\":"
                     + number(static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0) + ",\"registers\":[";
    for (int k = 0; k < modbus::register_count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        out += (k > 0 ? "," : "") + QByteArray::number(index < answer.registers.size() ? answer.registers[index] : 0);
    }
    out += "],\"status\":" + quoted(status) + ",\"status_code\":" + QByteArray::number(answer.status_code)
           + ",\"time\":" + quoted(time) + ",\"values\":{";
    std::vector<std::size_t> order(modbus::display_field_count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return std::strcmp(value_names[a].key, value_names[b].key) < 0; });
    const auto texts = modbus::display_texts(answer.drive);
    for (const std::size_t i : order) {
        const ValueName &n = value_names[i];
        const QByteArray text = QByteArray::fromStdString(texts[i]);
        out += (i == order.front() ? "" : ",") + quoted(QString::fromUtf8(n.key)) + ":{\"name\":"
               + quoted(QString::fromUtf8(n.caption)) + ",\"text\":" + quoted(QString::fromUtf8(text))
               + ",\"unit\":" + quoted(QString::fromUtf8(n.unit)) + ",\"value\":" + number(text.toDouble()) + '}';
    }
    return out + "},\"warning\":" + quoted(warning) + '}';
}

// make_answer(1) with some registers set, decoded again.
Answer answer_with(std::initializer_list<std::pair<int, std::int32_t>> registers, int offset_s = 2 * 3600,
                   QDate date = QDate(2026, 5, 4), QTime time = QTime(10, 11, 12, 345))
{
    Answer a = make_answer(1);
    a.at = QDateTime(date, time, QTimeZone(offset_s));
    for (const auto &[reg, value] : registers)
        a.registers[static_cast<std::size_t>(reg)] = value;
    modbus::decode_registers(a.registers, a.drive);
    a.status_code = modbus::status_code_for(a.registers[modbus::reg_status]);
    return a;
}

} // namespace

class TestPublish : public QObject {
    Q_OBJECT

    std::unique_ptr<Broker> broker;

private slots:
    void init()
    {
        const QByteArray name(QTest::currentTestFunction());
        if (name == "parse" || name == "credentials" || name == "message_time")
            return;
        if (QLatin1String(KESTRUNE_MOSQUITTO).isEmpty() || QLatin1String(KESTRUNE_MOSQUITTO_PASSWD).isEmpty())
            QSKIP("mosquitto and mosquitto_passwd are not installed (Debian: mosquitto)");
        const bool tls = QByteArray(QTest::currentTestFunction()) == "tls";
        if (tls && QLatin1String(KESTRUNE_OPENSSL).isEmpty())
            QSKIP("openssl is not installed, to make the broker's certificates (Debian: openssl)");
        broker = std::make_unique<Broker>();
        QVERIFY(broker->setUp(tls));
        QVERIFY(broker->start());
    }

    void cleanup() { broker.reset(); }

    void parse_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("prefix_or_reason");

        QTest::newRow("plain") << "mqtt://broker/plant" << true << false << "broker" << 1883 << "plant";
        QTest::newRow("tls default port") << "mqtts://broker.example/a/b/c" << true << true << "broker.example" << 8883 << "a/b/c";
        QTest::newRow("port") << "mqtt://10.0.0.2:1884/drives" << true << false << "10.0.0.2" << 1884 << "drives";
        QTest::newRow("ipv6") << "mqtt://[::1]/x" << true << false << "::1" << 1883 << "x";
        QTest::newRow("ipv6 port") << "mqtts://[fe80::1]:9000/x/y" << true << true << "fe80::1" << 9000 << "x/y";
        QTest::newRow("spaces in prefix") << "mqtt://h/line 1" << true << false << "h" << 1883 << "line 1";

        QTest::newRow("other scheme") << "http://h/x" << false << false << "" << 0 << "not an mqtt";
        QTest::newRow("no prefix") << "mqtt://h" << false << false << "" << 0 << "no topic prefix";
        QTest::newRow("empty prefix") << "mqtt://h/" << false << false << "" << 0 << "no topic prefix";
        QTest::newRow("no host") << "mqtt:///x" << false << false << "" << 0 << "no broker host";
        QTest::newRow("port zero") << "mqtt://h:0/x" << false << false << "" << 0 << "1 to 65535";
        QTest::newRow("port too big") << "mqtt://h:65536/x" << false << false << "" << 0 << "1 to 65535";
        QTest::newRow("port signed") << "mqtt://h:+80/x" << false << false << "" << 0 << "1 to 65535";
        QTest::newRow("port empty") << "mqtt://h:/x" << false << false << "" << 0 << "empty port";
        QTest::newRow("plus") << "mqtt://h/a/+/b" << false << false << "" << 0 << "+ or #";
        QTest::newRow("hash") << "mqtt://h/a/#" << false << false << "" << 0 << "+ or #";
        QTest::newRow("trailing slash") << "mqtt://h/a/" << false << false << "" << 0 << "empty level";
        QTest::newRow("double slash") << "mqtt://h/a//b" << false << false << "" << 0 << "empty level";
        QTest::newRow("leading slash") << "mqtt://h//a" << false << false << "" << 0 << "empty level";
        QTest::newRow("ipv6 unclosed") << "mqtt://[::1/x" << false << false << "" << 0 << "closing ]";
        QTest::newRow("ipv6 bare") << "mqtt://::1/x" << false << false << "" << 0 << "brackets";
        QTest::newRow("login in url") << "mqtt://u:p@h/x" << false << false << "" << 0 << "login";
    }

    void parse()
    {
        QFETCH(QString, url);
        QFETCH(bool, ok);
        QFETCH(QString, prefix_or_reason);
        PublishTarget t;
        QString error;
        QCOMPARE(parse_publish_target(url, &t, &error), ok);
        if (!ok) {
            QVERIFY2(error.contains(prefix_or_reason), qPrintable(error));
            QVERIFY(!error.contains(QLatin1Char('\n')));
            return;
        }
        QTEST(t.tls, "tls");
        QTEST(t.host, "host");
        QTEST(t.port, "port");
        QCOMPARE(t.prefix, prefix_or_reason);
    }

    void credentials_data()
    {
        QTest::addColumn<QByteArray>("file");          // empty: none named
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("env_user");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("warned");

        QTest::newRow("env") << QByteArray() << 0 << QByteArray("envuser") << true << "envuser" << "envpass" << false;
        QTest::newRow("none") << QByteArray() << 0 << QByteArray() << true << "" << "" << false;
        QTest::newRow("file wins") << QByteArray("fileuser\nfile pass\n") << 0600 << QByteArray("envuser") << true
                                   << "fileuser" << "file pass" << false;
        QTest::newRow("crlf") << QByteArray("u\r\np\r\n") << 0600 << QByteArray() << true << "u" << "p" << false;
        QTest::newRow("no password") << QByteArray("u") << 0600 << QByteArray() << true << "u" << "" << false;
        QTest::newRow("others may read") << QByteArray("u\np\n") << 0644 << QByteArray() << true << "u" << "p" << true;
        QTest::newRow("empty user") << QByteArray("\np\n") << 0600 << QByteArray() << false << "" << "" << false;
    }

    void credentials()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, mode);
        QFETCH(QByteArray, env_user);
        QFETCH(bool, ok);
        qputenv("KESTRUNE_MQTT_USER", env_user);
        qputenv("KESTRUNE_MQTT_PASSWORD", env_user.isEmpty() ? QByteArray() : QByteArray("envpass"));
        QTemporaryDir dir;
        QString path;
        if (!file.isEmpty() || mode != 0) {
            path = dir.filePath(QStringLiteral("login"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
            f.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0);
        }
        PublishCredentials c;
        QString error, warning;
        QCOMPARE(load_publish_credentials(path, &c, &error, &warning), ok);
        qunsetenv("KESTRUNE_MQTT_USER");
        qunsetenv("KESTRUNE_MQTT_PASSWORD");
        if (!ok) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QTEST(c.user, "user");
        QTEST(c.password, "password");
        QTEST(!warning.isEmpty(), "warned");
    }

    // A broker named rather than numbered is looked up without holding the
    // event loop, and each of its addresses tried (localhost may be ::1 as
    // well, where this broker does not listen).
    void host_name()
    {
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        MqttPublisher publisher(options_for(QStringLiteral("mqtt://localhost:%1/%2").arg(broker->open_port).arg(kPrefix)));
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QVERIFY(publisher.start());
        QVERIFY(connected.wait(kWaitMs));
        publisher.publish(make_answer(8), QString(), QString());
        QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/8/state"), 1));
        QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/8/online"), 1));
    }

    // Every field of the message against the answer it was made of.
    void message_fields()
    {
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        MqttPublisher publisher(options_for(broker->url(broker->open_port, kPrefix)));
        QVERIFY(started_and_connected(publisher));
        const Answer answer = make_answer(17);
        publisher.publish(answer, QStringLiteral("状态 over current"), QStringLiteral("check the motor"));
        const QString topic = kPrefix + QStringLiteral("/17/state");
        QVERIFY(sub.wait_for(topic, 1));

        const Message m = sub.on(topic).first();
        QVERIFY(!m.retained);
        QJsonParseError parse_error;
        const QJsonObject o = QJsonDocument::fromJson(m.payload, &parse_error).object();
        QCOMPARE(parse_error.error, QJsonParseError::NoError);
        QCOMPARE(o.value(QStringLiteral("time")).toString(), QStringLiteral("2026-05-04T10:11:12.345+02:00"));
        QCOMPARE(o.value(QStringLiteral("epoch_s")).toDouble(), answer.at.toMSecsSinceEpoch() / 1000.0);
        QCOMPARE(o.value(QStringLiteral("address")).toInt(), 17);
        QCOMPARE(o.value(QStringLiteral("status_code")).toInt(), 3);
        QCOMPARE(o.value(QStringLiteral("status")).toString(), QStringLiteral("状态 over current"));
        QCOMPARE(o.value(QStringLiteral("warning")).toString(), QStringLiteral("check the motor"));

        const QJsonArray regs = o.value(QStringLiteral("registers")).toArray();
        QCOMPARE(regs.size(), modbus::register_count);
        for (int k = 0; k < modbus::register_count; ++k)
            QCOMPARE(regs.at(k).toInt(), answer.registers[static_cast<std::size_t>(k)]);

        // Each value is the text the window shows, and that text as a number.
        const QJsonObject values = o.value(QStringLiteral("values")).toObject();
        QCOMPARE(values.size(), int(modbus::display_field_count));
        const auto texts = modbus::display_texts(answer.drive);
        for (int i = 0; i < modbus::display_field_count; ++i) {
            const QJsonObject v = values.value(QLatin1String(value_names[std::size_t(i)].key)).toObject();
            QCOMPARE(v.value(QStringLiteral("text")).toString().toStdString(), texts[std::size_t(i)]);
            QCOMPARE(v.value(QStringLiteral("value")).toDouble(), QString::fromStdString(texts[std::size_t(i)]).toDouble());
            QVERIFY(!v.value(QStringLiteral("name")).toString().isEmpty());
        }
        // A few by hand: signed, scaled, two-register and the ℃ unit.
        const auto value = [&](const char *key) { return values.value(QLatin1String(key)).toObject(); };
        QCOMPARE(value("motor_current").value(QStringLiteral("value")).toDouble(), -1.5);
        QCOMPARE(value("motor_current").value(QStringLiteral("unit")).toString(), QStringLiteral("A"));
        QCOMPARE(value("motor_speed").value(QStringLiteral("text")).toString(), QStringLiteral("123.4"));
        QCOMPARE(value("modbus_speed").value(QStringLiteral("value")).toDouble(), -300.0);
        QCOMPARE(value("pulse_count").value(QStringLiteral("value")).toDouble(), 70000.0);
        QCOMPARE(value("pulse_total").value(QStringLiteral("value")).toDouble(), -2.0);
        QCOMPARE(value("motor_temperature").value(QStringLiteral("unit")).toString(), QStringLiteral("℃"));
        QCOMPARE(value("motor_temperature").value(QStringLiteral("name")).toString(), QStringLiteral("Temperature"));
        QCOMPARE(publisher.sentCount(), quint64(1));
    }

    void message_time_data()
    {
        QTest::addColumn<int>("offset_s");
        QTest::addColumn<QString>("time");
        QTest::newRow("UTC") << 0 << "2026-05-04T10:11:12.345+00:00";
        QTest::newRow("west, half hours") << -(3 * 3600 + 1800) << "2026-05-04T10:11:12.345-03:30";
    }

    // The offset is always written out, and the epoch seconds keep their milliseconds.
    void message_time()
    {
        QFETCH(int, offset_s);
        Answer answer = make_answer(1);
        answer.at = QDateTime(QDate(2026, 5, 4), QTime(10, 11, 12, 345), QTimeZone(offset_s));
        const QJsonObject o = QJsonDocument::fromJson(answer_message(answer, QString(), QString())).object();
        QTEST(o.value(QStringLiteral("time")).toString(), "time");
        QCOMPARE(qint64(std::llround(o.value(QStringLiteral("epoch_s")).toDouble() * 1000)), answer.at.toMSecsSinceEpoch());
    }

    void message_json_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("plain") << "runing";
        QTest::newRow("wide characters") << "状态 over current ℃";
        QTest::newRow("quotes and backslashes") << "say \"stop\" \\ now";
        QTest::newRow("control characters") << "line\none\ttab\x01";
        QTest::newRow("empty") << "";
    }

    // Written by hand for speed: valid JSON that reads back to its texts, and
    // byte for byte what Qt's JSON writer makes of it.
    void message_json()
    {
        QFETCH(QString, status);
        const QByteArray message = answer_message(make_answer(12), status, status + QStringLiteral("!"));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(message, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document["status"].toString(), status);
        QCOMPARE(document["warning"].toString(), status + QStringLiteral("!"));
        QCOMPARE(document.toJson(QJsonDocument::Compact), message);
    }

    void message_as_qt_writes_it_data()
    {
        using namespace modbus;
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("status");
        Answer zero = answer_with({}, 0, QDate(2027, 1, 1), QTime(0, 0));
        std::fill(zero.registers.begin(), zero.registers.end(), 0);
        decode_registers(zero.registers, zero.drive);
        QTest::newRow("zero, UTC, midnight") << zero << "";
        QTest::newRow("negatives") << answer_with({{reg_motor_current, 65535}, {reg_modbus_speed, 32768},
                                                   {reg_pulse_count_high, 0x8000}, {reg_pulse_count_low, 0},
                                                   {reg_motor_pwm, 65536 - 327}, {reg_motor_voltage, 65536 - 1}})
                                   << "runing";
        Answer large = answer_with({}, 14 * 3600, QDate(9999, 12, 31), QTime(23, 59, 59, 999));
        std::fill(large.registers.begin(), large.registers.end(), 65535);
        large.registers[reg_pulse_total_high] = 0x7FFF;
        decode_registers(large.registers, large.drive);
        QTest::newRow("large registers, the last year") << large << "over current";
        QTest::newRow("a million, exponent form") << answer_with({{reg_pulse_count_high, 1000000 >> 16},
                                                                  {reg_pulse_count_low, 1000000 & 0xFFFF},
                                                                  {reg_motor_speed, 10000000 / 1000}})
                                                  << "";
        QTest::newRow("east, half hours") << answer_with({}, 5 * 3600 + 1800) << "runing";
        QTest::newRow("west, half hours") << answer_with({}, -(9 * 3600 + 1800)) << "runing";
        QTest::newRow("east, quarter hours") << answer_with({}, 5 * 3600 + 2700) << "runing";
        QTest::newRow("a year before 1000") << answer_with({}, 3600, QDate(999, 3, 4)) << "runing";
        QTest::newRow("quotes, backslash, controls")
            << answer_with({}) << "say \"stop\" \\ now\x01\x1f\t状态 ℃";
        Answer short_reply = make_answer(247);
        short_reply.registers.resize(10);
        QTest::newRow("fewer registers") << short_reply << "runing";
    }

    // The writer that formats by hand writes every byte Qt's formatting did.
    void message_as_qt_writes_it()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, status);
        const QString warning = status + QStringLiteral("\"!");
        const QByteArray message = answer_message(answer, status, warning);
        QCOMPARE(message, message_by_qt(answer, status, warning));
        QJsonParseError error;
        QJsonDocument::fromJson(message, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
    }

    void every_s_data()
    {
        QTest::addColumn<double>("every_s");
        QTest::addColumn<int>("drives");
        QTest::addColumn<int>("answers");
        QTest::addColumn<int>("expected");

        QTest::newRow("every answer") << 0.0 << 1 << 5 << 5;
        QTest::newRow("first, then the newest") << 1.0 << 1 << 5 << 2;
        QTest::newRow("per drive") << 1.0 << 3 << 4 << 2;
        QTest::newRow("a single answer") << 1.0 << 1 << 1 << 1;
    }

    // Answers come faster than the period: the first goes, the newest of the
    // rest goes when the period ends, and nothing older.
    void every_s()
    {
        QFETCH(double, every_s);
        QFETCH(int, drives);
        QFETCH(int, answers);
        QFETCH(int, expected);
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        MqttPublisher publisher(options_for(broker->url(broker->open_port, kPrefix), every_s));
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QVERIFY(publisher.start());
        QVERIFY(connected.wait(kWaitMs));
        for (int n = 1; n <= answers; ++n) {
            for (int d = 1; d <= drives; ++d)
                publisher.publish(make_answer(d, n), QString(), QString());
        }
        for (int d = 1; d <= drives; ++d) {
            const QString topic = kPrefix + QStringLiteral("/%1/state").arg(d);
            QVERIFY(sub.wait_for(topic, expected));
        }
        // Nothing is held back any more, so nothing further will come.
        QCOMPARE(publisher.heldCount(), 0);
        QCOMPARE(publisher.sentCount(), quint64(drives * expected));
        for (int d = 1; d <= drives; ++d) {
            const QByteArrayList got = sub.payloads(kPrefix + QStringLiteral("/%1/state").arg(d));
            QCOMPARE(got.size(), expected);
            const auto pulse = [](const QByteArray &json) {
                return QJsonDocument::fromJson(json)["values"]["pulse_count"]["value"].toInt();
            };
            QCOMPARE(pulse(got.first()), 1);
            QCOMPARE(pulse(got.last()), answers);
        }
        QCOMPARE(publisher.droppedCount(), quint64(0));
    }

    // A drive's retained online state, through silence and the clean end.
    void online_retained()
    {
        const QString drive = kPrefix + QStringLiteral("/3/online");
        const QString tool = kPrefix + QStringLiteral("/online");
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        {
            MqttPublisher publisher(options_for(broker->url(broker->open_port, kPrefix)));
            QVERIFY(started_and_connected(publisher));
            QVERIFY(sub.wait_for(tool, 1));
            publisher.publish(make_answer(3), QString(), QString());
            publisher.publish(make_answer(3), QString(), QString());
            QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/3/state"), 2));
            // Said once the drive's will is set.
            QVERIFY(sub.wait_for(drive, 1));
            QCOMPARE(publisher.willsSet(), 1);
            publisher.setDriveOnline(3, false);
            QVERIFY(sub.wait_for(drive, 2));
            publisher.publish(make_answer(3), QString(), QString());
            QVERIFY(sub.wait_for(drive, 3));
        }
        QVERIFY(sub.wait_for(drive, 4));
        QVERIFY(sub.wait_for(tool, 2));
        QCOMPARE(sub.payloads(drive), (QByteArrayList{"true", "false", "true", "false"}));
        QCOMPARE(sub.payloads(tool), (QByteArrayList{"true", "false"}));

        // What a newcomer gets.
        Subscriber later(broker->open_port, kPrefix);
        QVERIFY(later.ready());
        QVERIFY(later.wait_for(drive, 1));
        QVERIFY(later.wait_for(tool, 1));
        QCOMPARE(later.on(drive).first().payload, QByteArray("false"));
        QVERIFY(later.on(drive).first().retained);
        QCOMPARE(later.on(tool).first().payload, QByteArray("false"));
    }

    // The tool killed: the broker sends its wills, the tool's online and
    // each drive's false, retained for whoever comes later.
    void last_will()
    {
        const QString tool = kPrefix + QStringLiteral("/online");
        const QStringList drives{kPrefix + QStringLiteral("/5/online"), kPrefix + QStringLiteral("/6/online")};
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        helper.start(QStringLiteral(KESTRUNE_PUBLISH_HELPER), {broker->url(broker->open_port, kPrefix), QStringLiteral("5,6")});
        QVERIFY(helper.waitForStarted());
        QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/5/state"), 1));
        // A drive is said online only once its will is set.
        for (const QString &drive : drives)
            QVERIFY(sub.wait_for(drive, 1));
        QCOMPARE(sub.payloads(tool), QByteArrayList{"true"});
        for (const QString &drive : drives)
            QCOMPARE(sub.payloads(drive), QByteArrayList{"true"});
        helper.kill();
        QVERIFY(helper.waitForFinished());
        QVERIFY(sub.wait_for(tool, 2));
        QCOMPARE(sub.payloads(tool).last(), QByteArray("false"));
        for (const QString &drive : drives) {
            QVERIFY(sub.wait_for(drive, 2));
            QCOMPARE(sub.payloads(drive), (QByteArrayList{"true", "false"}));
        }

        Subscriber later(broker->open_port, kPrefix);
        QVERIFY(later.ready());
        for (const QString &topic : QStringList{tool} + drives) {
            QVERIFY(later.wait_for(topic, 1));
            QCOMPARE(later.on(topic).first().payload, QByteArray("false"));
            QVERIFY(later.on(topic).first().retained);
        }
    }

    // The broker gone and back: answers in between are dropped and counted,
    // said once, and publishing resumes by itself.
    void broker_restarted()
    {
        MqttPublisher publisher(options_for(broker->url(broker->open_port, kPrefix)));
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QSignalSpy problems(&publisher, &MqttPublisher::problem);
        QSignalSpy notes(&publisher, &MqttPublisher::note);
        QVERIFY(publisher.start());
        QVERIFY(connected.wait(kWaitMs));
        publisher.publish(make_answer(2, 1), QString(), QString());

        broker->kill();
        QVERIFY(QTest::qWaitFor([&] { return !publisher.isConnected(); }, kWaitMs));
        const int attempts_before = connection_attempts(notes);
        for (int n = 2; n <= 4; ++n)
            publisher.publish(make_answer(2, n), QString(), QString());
        QCOMPARE(publisher.droppedCount(), quint64(3));
        // Two more attempts, and still one line for the loss and one for the drops.
        QVERIFY(QTest::qWaitFor([&] { return connection_attempts(notes) >= attempts_before + 2; }, kWaitMs));
        QCOMPARE(problems.size(), 2);
        QVERIFY2(problems.at(0).at(0).toString().contains(QLatin1String("127.0.0.1:")),
                 qPrintable(problems.at(0).at(0).toString()));
        QVERIFY(problems.at(1).at(0).toString().contains(QLatin1String("dropped")));

        QVERIFY(broker->start());
        // The drive is said again once its will is set again.
        QVERIFY(QTest::qWaitFor([&] { return publisher.isConnected() && publisher.willsSet() == 1; }, kWaitMs));
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        // The restarted broker kept nothing; the drive's state is sent again.
        QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/2/online"), 1));
        QVERIFY(sub.on(kPrefix + QStringLiteral("/2/online")).first().retained);
        publisher.publish(make_answer(2, 5), QString(), QString());
        QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/2/state"), 1));
        QCOMPARE(publisher.droppedCount(), quint64(3));
        QCOMPARE(problems.size(), 2);
    }

    // A broker that takes nothing: libmosquitto's queue stays short, the rest
    // is dropped at once, and publishing goes on when the broker does.
    void stalled_broker()
    {
        constexpr int answers = 20000;
        Subscriber sub(broker->open_port, kPrefix);
        QVERIFY(sub.ready());
        MqttPublisher publisher(options_for(broker->url(broker->open_port, kPrefix)));
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QSignalSpy problems(&publisher, &MqttPublisher::problem);
        QVERIFY(publisher.start());
        QVERIFY(connected.wait(kWaitMs));
        QVERIFY(broker->pause(true));
        for (int n = 1; n <= answers; ++n)
            publisher.publish(make_answer(4, n), QString(), QString());
        QVERIFY(publisher.droppedCount() > 0);
        QCOMPARE(publisher.sentCount() + publisher.droppedCount(), quint64(answers));
        QCOMPARE(problems.size(), 1);
        QVERIFY(problems.at(0).at(0).toString().contains(QLatin1String("not taking them")));
        QVERIFY(broker->pause(false));
        // What was queued drains, then a new answer goes through again.
        const QString topic = kPrefix + QStringLiteral("/4/state");
        QVERIFY(QTest::qWaitFor([&] { return sub.on(topic).size() == int(publisher.sentCount()); }, kWaitMs));
        const quint64 dropped = publisher.droppedCount();
        publisher.publish(make_answer(4, answers + 1), QString(), QString());
        QCOMPARE(publisher.droppedCount(), dropped);
        QVERIFY(sub.wait_for(topic, int(publisher.sentCount())));
        QCOMPARE(QJsonDocument::fromJson(sub.on(topic).last().payload)["values"]["pulse_count"]["value"].toInt(),
                 answers + 1);
        QCOMPARE(problems.size(), 1);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right login") << Broker::user << Broker::password << true;
        QTest::newRow("wrong password") << Broker::user << "guess" << false;
        QTest::newRow("no login") << "" << "" << false;
    }

    // A refusal is one line with the broker's reason, however often it is retried.
    void refused()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        PublishOptions o = options_for(broker->url(broker->login_port, kPrefix));
        o.credentials = {user, password};
        MqttPublisher publisher(o);
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QSignalSpy problems(&publisher, &MqttPublisher::problem);
        QSignalSpy notes(&publisher, &MqttPublisher::note);
        QVERIFY(publisher.start());
        if (accepted) {
            QVERIFY(connected.wait(kWaitMs));
            QCOMPARE(problems.size(), 0);
            return;
        }
        QVERIFY(QTest::qWaitFor([&] { return connection_attempts(notes) >= 3; }, kWaitMs));
        QCOMPARE(connected.size(), 0);
        QCOMPARE(problems.size(), 1);
        const QString line = problems.at(0).at(0).toString();
        QVERIFY2(line.contains(QLatin1String("not authori")), qPrintable(line));
        QCOMPARE(publisher.lastError().contains(QLatin1String("not authori")), true);
    }

    void tls_data()
    {
        QTest::addColumn<QString>("ca");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("reason");

        QTest::newRow("the broker's CA") << "ca.crt" << true << "";
        QTest::newRow("another CA") << "other_ca.crt" << false << "certificate verify failed";
        QTest::newRow("the system's CAs") << "" << false << "certificate verify failed";
    }

    // mqtts on the event loop: the handshake goes through, or fails in one line with OpenSSL's reason.
    void tls()
    {
        QFETCH(QString, ca);
        QFETCH(bool, accepted);
        QFETCH(QString, reason);
        PublishOptions o = options_for(QStringLiteral("mqtts://127.0.0.1:%1/%2").arg(broker->tls_port).arg(kPrefix));
        if (!ca.isEmpty())
            o.ca_file = broker->path(ca.toLatin1().constData());
        MqttPublisher publisher(o);
        QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
        QSignalSpy problems(&publisher, &MqttPublisher::problem);
        QVERIFY(publisher.start());
        if (accepted) {
            Subscriber sub(broker->open_port, kPrefix);
            QVERIFY(sub.ready());
            QVERIFY(connected.wait(kWaitMs));
            publisher.publish(make_answer(9), QString(), QString());
            QVERIFY(sub.wait_for(kPrefix + QStringLiteral("/9/state"), 1));
            QCOMPARE(problems.size(), 0);
            return;
        }
        QSignalSpy notes(&publisher, &MqttPublisher::note);
        QVERIFY(QTest::qWaitFor([&] { return !problems.isEmpty(); }, kWaitMs));
        QCOMPARE(connected.size(), 0);
        const QString line = problems.at(0).at(0).toString();
        QVERIFY2(line.contains(reason) && !line.contains(QLatin1Char('\n')), qPrintable(line));
        // The next attempt fails for the same reason, not for a client left
        // unusable by the first failure: a broker mended meanwhile is reached.
        const auto retry_reason = [&] {
            bool second = false;
            for (const QList<QVariant> &n : notes) {
                const QString text = n.at(0).toString();
                second = second || text.contains(QLatin1String("(attempt 2)"));
                if (second && text.startsWith(QLatin1String("MQTT broker")))
                    return text;
            }
            return QString();
        };
        QVERIFY(QTest::qWaitFor([&] { return !retry_reason().isEmpty(); }, kWaitMs));
        QVERIFY2(retry_reason().contains(reason), qPrintable(retry_reason()));
    }

    void missing_ca_file()
    {
        PublishOptions o = options_for(QStringLiteral("mqtts://127.0.0.1:1/x"));
        o.ca_file = QStringLiteral("no such CA.crt");
        MqttPublisher publisher(o);
        QVERIFY(!publisher.start());
        QVERIFY2(publisher.lastError().contains(QLatin1String("no such CA.crt")), qPrintable(publisher.lastError()));
    }

    void unreachable_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("mqtt") << "mqtt";
        QTest::newRow("mqtts") << "mqtts";
    }

    // Nothing listens: one line that says so, retried once a second, answers dropped meanwhile.
    void unreachable()
    {
        QFETCH(QString, scheme);
        MqttPublisher publisher(options_for(QStringLiteral("%1://127.0.0.1:%2/x").arg(scheme).arg(free_port())));
        QSignalSpy problems(&publisher, &MqttPublisher::problem);
        QSignalSpy notes(&publisher, &MqttPublisher::note);
        QVERIFY(publisher.start());
        QVERIFY(QTest::qWaitFor([&] { return connection_attempts(notes) >= 2; }, kWaitMs));
        QCOMPARE(problems.size(), 1);
        const QString line = problems.at(0).at(0).toString();
        QVERIFY2(line.contains(QLatin1String("refused"), Qt::CaseInsensitive), qPrintable(line));
        publisher.publish(make_answer(1), QString(), QString());
        QCOMPARE(publisher.droppedCount(), quint64(1));
        QCOMPARE(problems.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
