#include "answer_wait.h"
#include "kestrune_v5_2.h"
#include "line_trace.h"
#include "network_drive.h"
#include "network_line.h"
#include "text_number.h"
#include "trace_accounting.h"
#include "window_test_access.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <optional>

namespace {

// The window with its own timers on com1, which names `device`; its line
// trace goes to a file the test reads back.
struct TracedWindow {
    QTemporaryDir dir;
    LineTrace trace;
    std::unique_ptr<Kestrune_v5_2> window;

    void open(const QString &device)
    {
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        qputenv("KESTRUNE_COM1", device.toLocal8Bit());
        window = std::make_unique<Kestrune_v5_2>(1, WindowDiagnostics{&trace, nullptr});
        window->show();
    }
    Ui::Kestrune_v5_2 &ui() { return WindowTestAccess(*window).form(); }
    // The trace's events so far, without their times.
    QStringList events() const
    {
        return trace_events(dir.filePath("line.log"));
    }
    int count(const QString &text) const
    {
        int n = 0;
        for (const QString &event : events())
            n += event.contains(text);
        return n;
    }
    bool traced(const QString &text) const { return count(text) > 0; }
};

// The same on the simulator listening as a gateway.
struct GatewayRig : TracedWindow {
    NetworkDrive drive;

    GatewayRig(const QString &scheme, const QStringList &drive_options = {}, const QString &device = {})
        : drive(scheme, drive_options)
    {
        open(device.isEmpty() ? drive.url : device);
    }
    ~GatewayRig() { window.reset(); }
    int plotted() { return WindowTestAccess(*window).chart().chart_x; }
    bool running()
    {
        return drive.ready()
            && QTest::qWaitFor([this] { return ui().Label_waring_code_note->text() == "runing"; }, 10000);
    }
    void send(const QString &kind, const QString &value)
    {
        ui().Combo_send_type->setCurrentIndex(ui().Combo_send_type->findText(kind));
        ui().Text_send_data->setText(value);
        QTest::mouseClick(ui().Command_modbus_send, Qt::LeftButton);
    }
};

// The same on a gateway the test plays, at the 0.05 s read cycle. Every
// answer the window shows is noted with the poll it carries and the last
// poll the gateway had then: a fresh one carries the last.
struct PeerRig : TracedWindow {
    GatewayPeer peer;
    struct Shown {
        int carries;
        int last_poll;
    };
    QList<Shown> shown;

    explicit PeerRig(std::function<void(GatewayPeer &)> faults = {})
    {
        if (faults)
            faults(peer);
        open(peer.url());
        QObject::connect(window.get(), &Kestrune_v5_2::answerDecoded, window.get(),
                         [this](const modbus::FrameReport &answer) {
                             shown.push_back({answer.registers.at(GatewayPeer::stamp_register), peer.polls()});
                         });
        ui().Option_100ms->setChecked(true);
    }
    ~PeerRig() { window.reset(); }
    QString stale() const
    {
        QStringList out;
        for (const Shown &s : shown)
            if (s.carries != s.last_poll)
                out << (s.carries == GatewayPeer::old_stamp ? QStringLiteral("one held from before poll %1").arg(s.last_poll)
                                                             : QStringLiteral("poll %1's at poll %2").arg(s.carries).arg(s.last_poll));
        return out.join(", ");
    }
};

double shown(const QLabel *label) { return numbers::leading_number(label->text().toStdString()); }

} // namespace

class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QString>("described");
        QTest::newRow("Modbus TCP, default port") << "tcp://192.0.2.7" << true << "Modbus TCP to 192.0.2.7, port 502";
        QTest::newRow("Modbus TCP, own port") << "tcp://gw.example:1502" << true << "Modbus TCP to gw.example, port 1502";
        QTest::newRow("IPv6") << "tcp://[::1]:1502" << true << "Modbus TCP to ::1, port 1502";
        QTest::newRow("RTU over TCP") << "rtu+tcp://10.0.0.9:4001" << true << "RTU over TCP to 10.0.0.9, port 4001";
        QTest::newRow("RTU over TCP has no default port") << "rtu+tcp://10.0.0.9" << false << "RTU over TCP needs a port: rtu+tcp://HOST:PORT";
        QTest::newRow("no host") << "tcp://:502" << false << "not a network address: use tcp://HOST[:PORT]";
        QTest::newRow("a path") << "tcp://gw/dev/ttyS0" << false << "not a network address: use tcp://HOST[:PORT]";
        QTest::newRow("port 0") << "tcp://gw:0" << false << "port 0 is no port";
        QTest::newRow("an empty port") << "tcp://127.0.0.1:" << false << "no port after ':': use tcp://HOST[:PORT]";
        QTest::newRow("IPv6, an empty port") << "rtu+tcp://[::1]:" << false << "no port after ':': use rtu+tcp://HOST:PORT";
        QTest::newRow("port out of range") << "tcp://gw:70000" << false << "not a network address: use tcp://HOST[:PORT]";
    }
    void addresses()
    {
        QFETCH(QString, device);
        QFETCH(bool, good);
        QFETCH(QString, described);
        QVERIFY(NetworkAddress::names_network(device));
        QString why;
        const auto address = NetworkAddress::parse(device, &why);
        QCOMPARE(address.has_value(), good);
        QCOMPARE(good ? address->describe() : why, described);
    }

    // What the operator reads for each failure. A failed name lookup comes
    // to the socket as HostNotFoundError; no test asks a name server.
    void failure_reasons_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused") << int(QAbstractSocket::ConnectionRefusedError) << "Connection refused" << "connection refused";
        QTest::newRow("unknown host") << int(QAbstractSocket::HostNotFoundError) << "Host not found" << "host not found";
        QTest::newRow("no answer") << int(QAbstractSocket::SocketTimeoutError) << "" << "timed out after 5 s";
        QTest::newRow("dropped") << int(QAbstractSocket::RemoteHostClosedError) << "" << "closed by the gateway";
        QTest::newRow("the system's words") << int(QAbstractSocket::NetworkError) << "Network unreachable" << "Network unreachable";
    }
    void failure_reasons()
    {
        QFETCH(int, error);
        QFETCH(QString, system);
        QFETCH(QString, reason);
        QCOMPARE(network_failure_reason(QAbstractSocket::SocketError(error), system, NetworkLine::connect_timeout_s),
                 reason);
    }

    void polls_decoded_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QStringList>("faults");
        QTest::newRow("Modbus TCP") << "tcp" << QStringList{};
        QTest::newRow("RTU over TCP") << "rtu+tcp" << QStringList{};
        QTest::newRow("RTU over TCP in chunks up to 25 ms") << "rtu+tcp" << QStringList{"--chunks", "25", "--seed", "3"};
        QTest::newRow("RTU over TCP in 16 ms bursts") << "rtu+tcp" << QStringList{"--burst", "16"};
    }
    // At 0.05 s, each answer whole however the gateway cuts it.
    void polls_decoded()
    {
        QFETCH(QString, scheme);
        QFETCH(QStringList, faults);
        GatewayRig rig(scheme, faults);
        QVERIFY(rig.running());
        rig.ui().Option_100ms->setChecked(true);
        QCOMPARE(rig.ui().COM_Combo->itemData(0, Qt::ToolTipRole).toString().section('\n', 0, 0), rig.drive.url);
        const double volts = shown(rig.ui().Label_motor_V);
        QVERIFY(volts > 20 && volts < 28);
        int decoded = 0;
        connect(rig.window.get(), &Kestrune_v5_2::answerDecoded, this, [&] { ++decoded; });
        QVERIFY(QTest::qWaitFor([&] { return decoded >= 40; }, 20000));
        for (const QString &event : rig.events()) {
            QVERIFY2(!event.startsWith("frame incomplete") && !event.startsWith("frame CRC"), qPrintable(event));
            QVERIFY2(!event.startsWith("late"), qPrintable(event));
        }
    }

    // Every send kind goes out, one after the other on one connection, and
    // is acknowledged (a gateway may answer with an exception instead: the
    // trace says which).
    void every_kind_acknowledged_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("Modbus TCP") << "tcp";
        QTest::newRow("RTU over TCP") << "rtu+tcp";
    }
    void every_kind_acknowledged()
    {
        QFETCH(QString, scheme);
        GatewayRig rig(scheme);
        QVERIFY(rig.running());
        const struct {
            const char *kind, *value, *label, *shows;
        } kinds[] = {
            {"modbus enable", "0", "Label_modbus_enable", "0"},
            {"EN(enable)", "1", "Label_modbus_EN", "1"},
            {"speed", "-200", "Label_modbus_speed", "-200"},
            {"acceleration", "2500", "Label_modbus_a", "2500"},
            {"weak magnetic angle", "30", "Label_modbus_speed_start", "30"},
            {"speed loop KP", "1234", "Label_speed_Kp", "1234"},
            {"speed loop Ki", "55", "Label_speed_Ki", "55"},
            {"position Kp", "77", "Label_position_Kp", "77"},
            {"speed feedforward", "654", "Label_speed_feedforward", "2"},
            {"DIR polarity", "0", "Label_DIR_polarity", "0"},
            {"gear molecule", "3", "Label_E_Gear_numerator", "3"},
            {"gear denominator", "7", "LabelE_Gear_denominator", "7"},
            {"save", "2", "Label_modbus_save_flag", "2"},
            {"PU_all(pulse)", "-5000000", "Label_modbus_PU_total", "-5000000"},
            {"t", "55", "Label_motor_T", "55"},
            {"speed filter", "9", "Label_speed_filter", "9"},
            {"specific function", "4", "Label_position_forward", "4"},
            {"PU(absolute position)", "100000000", "Label_modbus_PU", nullptr},
            {"device address", "7", nullptr, nullptr},
        };
        int acknowledged = 0;
        for (const auto &k : kinds) {
            const int before = rig.events().filter("frame acknowledges the write").size();
            rig.send(k.kind, k.value);
            QVERIFY2(QTest::qWaitFor([&] { return rig.events().filter("frame acknowledges the write").size() > before; },
                                     5000),
                     k.kind);
            ++acknowledged;
            if (!k.label) {
                if (!k.shows && QString(k.kind) == "device address") {
                    QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Text_device_add->text(), QString(" 7"), 5000);
                    const int plotted = rig.plotted();
                    QTRY_VERIFY_WITH_TIMEOUT(rig.plotted() > plotted + 2, 5000);
                }
                continue;
            }
            auto *target = rig.window->findChild<QLabel *>(k.label);
            QVERIFY(target);
            if (k.shows)
                QTRY_COMPARE_WITH_TIMEOUT(target->text(), QString(k.shows), 5000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(qAbs(shown(target) - 100000000) < 1e6, 5000);
        }
        QCOMPARE(acknowledged, int(std::size(kinds)));
        QVERIFY(rig.events().filter("frame exception").isEmpty());
    }

    // The gateway drops the connection and refuses new ones for 1.5 s: the
    // port shows lost meanwhile, the line tries again once a second, and the
    // window polls on once back.
    void connection_dropped_and_restored_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("Modbus TCP") << "tcp";
        QTest::newRow("RTU over TCP") << "rtu+tcp";
    }
    void connection_dropped_and_restored()
    {
        QFETCH(QString, scheme);
        GatewayRig rig(scheme, {"--unplug", "2.5", "--fault-at", "1"});
        QVERIFY(rig.running());
        const QString host = rig.drive.url.section("//", 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.traced(host + ": connection lost"), 5000);
        // A write meanwhile goes nowhere, and says why.
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"), 2000);
        rig.send("speed", "100");
        QCOMPARE(rig.ui().Text_send_data->toolTip(), QString("Port closed; not sent"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.traced(host + ": reconnect failed: connection refused"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.traced(host + ": reconnected"), 8000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"), 2000);
        int decoded = 0;
        connect(rig.window.get(), &Kestrune_v5_2::answerDecoded, this, [&] { ++decoded; });
        QTRY_VERIFY_WITH_TIMEOUT(decoded >= 5, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(), QString("runing"), 5000);

        // Attempts a second apart at most.
        const QStringList events = rig.events();
        const int attempts = events.filter(QRegularExpression(": reconnecting, attempt \\d+$")).size();
        QVERIFY2(attempts >= 2 && attempts <= 4, qPrintable(QString::number(attempts)));

        // The operator closes it: no attempts after that.
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
    }

    // Nobody listens: the open fails as a serial port's does, with the
    // reason in the trace and the entry's tooltip, and the window does not
    // wait on it.
    void refused_connection()
    {
        const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(NetworkDrive::free_port());
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        qputenv("KESTRUNE_COM1", url.toLocal8Bit());
        QElapsedTimer clock;
        clock.start();
        Kestrune_v5_2 window(1, WindowDiagnostics{&trace, nullptr});
        WindowTestAccess in(window);
        auto &ui = in.form();
        // Connecting has only begun when the window is made.
        QCOMPARE(ui.OPEN_COM_Command->text(), QString("CLOSE COM"));
        QTRY_COMPARE_WITH_TIMEOUT(ui.OPEN_COM_Command->text(), QString("OPEN COM"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ui.Label_waring_code_note->text(), in.state().tables.status_text[9], 2000);
        QVERIFY(!ui.Check_begin_read_modbus->isChecked());
        QTRY_VERIFY(ui.COM_Combo->itemData(0, Qt::ToolTipRole).toString().contains("last open failed: connection refused"));
        QFile file(dir.filePath("line.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains(QStringLiteral("port com1 %1: open failed: connection refused").arg(url).toUtf8()));
    }

    // A peer that takes every request and never answers: after the first
    // poll the ticks send nothing while it waits, give it up after a
    // second, and the window shows the drive silent.
    void peer_that_never_answers_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("Modbus TCP") << "tcp";
        QTest::newRow("RTU over TCP") << "rtu+tcp";
    }
    void peer_that_never_answers()
    {
        QFETCH(QString, scheme);
        GatewayRig rig(scheme, {"--mute"});
        QVERIFY(rig.drive.ready());
        rig.ui().Option_100ms->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.traced("is given up: no answer"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(), QString("wait for driver singal"), 3000);
        // One request at a time: between two polls sent, the ticks said why they sent nothing.
        const QStringList events = rig.events();
        int polls = 0, held = 0;
        for (const QString &event : events) {
            polls += event.startsWith("tx poll") && !event.contains("not sent");
            held += event.startsWith("nothing sent: the last request");
        }
        QVERIFY2(polls >= 2 && held >= 10 * (polls - 1), qPrintable(QString("%1 polls, %2 held").arg(polls).arg(held)));
        // A write typed meanwhile waits its turn and then goes out.
        rig.send("speed", "300");
        QTRY_VERIFY_WITH_TIMEOUT(!rig.events().filter(QRegularExpression("^tx speed 01 06 ")).isEmpty(), 3000);
    }

    // A drive with a request queue stalls 3 s behind a gateway at 0.05 s and
    // then answers all it was sent, back to back. Which request an answer is
    // for: over Modbus TCP its transaction on the wire; over RTU over TCP its
    // place, since the drive answers every request in order. Every answer
    // the window shows came before the second tick after its request, and
    // the first fresh one soon after the drive answers again.
    void no_stale_answers_after_a_stall_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QStringList>("gateway");
        QTest::newRow("RTU over TCP") << "rtu+tcp" << QStringList{};
        QTest::newRow("Modbus TCP") << "tcp" << QStringList{"--gateway"};
    }
    void no_stale_answers_after_a_stall()
    {
        QFETCH(QString, scheme);
        QFETCH(QStringList, gateway);
        GatewayRig rig(scheme, gateway + QStringList{"--stall", "3", "--fault-at", "2", "--queued"});
        QVERIFY(rig.running());
        rig.ui().Option_100ms->setChecked(true);
        // A Modbus TCP gateway sends no reply to a request it has given up,
        // so only RTU over TCP shows the stall's answers coming late.
        // The first request of the stall is given up within a few round
        // trips, the ones after it a second apart: the stall ends after the third.
        QTRY_VERIFY_WITH_TIMEOUT(scheme == "tcp" ? rig.count("is given up: no answer") >= 3 : rig.traced("late: "), 10000);
        QTest::qWait(2000);
        rig.window.reset();

        const bool by_transaction = scheme == "tcp";
        int tick = 0;
        QList<int> requests;         // in order: the tick each was sent at
        QMap<QString, int> by_id;    // Modbus TCP: transaction to the tick it was sent at
        QString next_id, answer_id;
        int answers = 0;
        int shown = 0;
        int late = 0;
        std::optional<int> first_after_stall;
        std::optional<int> first_fresh_after_stall;
        int last_answer_tick = 0;
        const QStringList events = rig.events();
        for (int i = 0; i < events.size(); ++i) {
            const QString &event = events[i];
            if (event.startsWith("tcp out ")) {
                next_id = event.mid(8, 5);
            } else if (event.startsWith("tcp in ")) {
                if (tick - last_answer_tick > 20 && !first_after_stall)
                    first_after_stall = tick;
                last_answer_tick = tick;
                if (event.contains("(late: "))
                    ++late;
                else
                    answer_id = event.mid(7, 5);
            } else if (event.startsWith("tx ")) {
                ++tick;
                if (!event.contains("(not sent")) {
                    requests << tick;
                    by_id[next_id] = tick;
                }
            } else if (event.startsWith("nothing sent:")) {
                ++tick;
            } else if (event.startsWith("frame decoded") || event.startsWith("frame acknowledges the write")
                       || event.startsWith("frame CRC mismatch") || event.startsWith("frame incomplete")) {
                // One of these per answer: one cut short in the pile is its
                // "frame incomplete", the rest of it line noise.
                int asked_at = 0;
                if (by_transaction) {
                    QVERIFY(by_id.contains(answer_id));
                    asked_at = by_id[answer_id];
                } else {
                    QVERIFY(answers < requests.size());
                    asked_at = requests[answers];
                    if (tick - last_answer_tick > 20 && !first_after_stall)
                        first_after_stall = tick;
                    last_answer_tick = tick;
                }
                ++answers;
                const bool is_late = !event.startsWith("frame decoded")
                                     || (i + 1 < events.size() && events[i + 1].startsWith("late: "));
                if (is_late) {
                    ++late;
                    continue;
                }
                ++shown;
                QVERIFY2(tick - asked_at <= 1, qPrintable(QString("an answer shown at tick %1 to the request of tick %2")
                                                             .arg(tick).arg(asked_at)));
                if (first_after_stall && !first_fresh_after_stall)
                    first_fresh_after_stall = tick;
            }
        }
        QVERIFY(first_after_stall && first_fresh_after_stall);
        qInfo("%d answers, %d shown, %d late; the first fresh one %d ticks after the drive answered again", answers,
              shown, late, *first_fresh_after_stall - *first_after_stall);
        QVERIFY(by_transaction || late >= 2);
        QVERIFY(*first_fresh_after_stall - *first_after_stall <= 3);
    }

    // RTU over TCP has no transaction to pair an answer with its request:
    // bytes that waited in the socket when a request went out must never be
    // taken for its answer, however many there are.
    void bytes_from_before_a_request_are_never_its_answer_data()
    {
        QTest::addColumn<int>("buffered");
        QTest::addColumn<int>("burst_every");
        QTest::addColumn<int>("burst_after_each");
        // 17,100 bytes of old answers on connecting, then proper ones.
        QTest::newRow("300 answers buffered on connect") << 300 << 0 << 0;
        QTest::newRow("64 KB of garbage before every 20th answer") << 0 << 20 << 0;
        QTest::newRow("64 KB of garbage after every answer") << 0 << 0 << 64 * 1024;
    }
    void bytes_from_before_a_request_are_never_its_answer()
    {
        QFETCH(int, buffered);
        QFETCH(int, burst_every);
        QFETCH(int, burst_after_each);
        PeerRig rig([&](GatewayPeer &peer) {
            peer.buffered_on_connect = buffered;
            peer.burst_every = burst_every;
            peer.burst_after_each = burst_after_each;
        });
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.polls() >= 60, 20000);
        qInfo("%d polls, %d answers shown", rig.peer.polls(), int(rig.shown.size()));
        QVERIFY2(rig.stale().isEmpty(), qPrintable("shown: " + rig.stale()));
        // Dropping everything would pass the line above.
        QVERIFY(rig.shown.size() >= rig.peer.polls() / 2);
    }

    // A request is given up by its own clock: the ticks stop with "Start
    // read" unticked, or with an address box that polls nothing, and an
    // answer that comes 1.5 s after its request is no fresher for it.
    void an_answer_after_the_poll_paused_is_late_data()
    {
        QTest::addColumn<bool>("untick");
        QTest::newRow("Start read unticked") << true;
        QTest::newRow("an address that polls nothing") << false;
    }
    void an_answer_after_the_poll_paused_is_late()
    {
        QFETCH(bool, untick);
        PeerRig rig;
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(), QString("runing"), 10000);
        rig.peer.answer_after_ms = 1500;
        const int in_flight = rig.peer.polls() + 1;
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.polls() == in_flight, 5000);
        if (untick)
            rig.ui().Check_begin_read_modbus->setChecked(false);
        else
            rig.ui().Text_device_add->setText("x");
        const auto shown_before = rig.shown.size();
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.answered() == in_flight, 5000);
        // Judged late by its request's clock; with the box emptied the
        // receiver finds it no answer to the address shown, either way.
        QTRY_VERIFY_WITH_TIMEOUT(rig.traced(untick ? "late: " : "frame from another address"), 2000);
        QCOMPARE(rig.shown.size(), shown_before);
    }

    // With one request in flight, the answer to it is the freshest value
    // there is, however slow the gateway: shown, and the trace says once why
    // the values refresh slower than the read cycle.
    void a_gateway_slower_than_the_read_cycle_is_shown()
    {
        PeerRig rig([](GatewayPeer &peer) { peer.answer_after_ms = 130; });
        QTRY_VERIFY_WITH_TIMEOUT(rig.shown.size() >= 15, 10000);
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("runing"));
        QVERIFY2(rig.stale().isEmpty(), qPrintable("shown: " + rig.stale()));
        QCOMPARE(rig.count("the gateway answers slower than the read cycle"), 1);
    }

    // One lost answer costs its own request and about a read cycle: the
    // request is given up after a few round trips, and over either transport
    // the next answer is shown as its own request's, none discarded as late.
    void one_lost_answer_costs_a_read_cycle_data()
    {
        QTest::addColumn<bool>("modbus_tcp");
        QTest::newRow("Modbus TCP") << true;
        QTest::newRow("RTU over TCP") << false;
    }
    void one_lost_answer_costs_a_read_cycle()
    {
        QFETCH(bool, modbus_tcp);
        PeerRig rig([&](GatewayPeer &peer) {
            peer.modbus_tcp = modbus_tcp;
            peer.lose_every = 10;
        });
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.polls() >= 60, 30000);
        rig.window.reset();
        const int answered = rig.peer.answered();
        qInfo("%d polls, %d answered, %d shown", rig.peer.polls(), answered, int(rig.shown.size()));
        QVERIFY2(rig.stale().isEmpty(), qPrintable("shown: " + rig.stale()));
        // All but the one on its way when the window closed.
        QVERIFY(rig.shown.size() >= answered - 1);
        QCOMPARE(rig.count("late: "), 0);
        const QStringList given_up = rig.events().filter("is given up: no answer");
        QVERIFY(given_up.size() >= 5);
        // Not the second a gateway whose round trip is unknown is waited for.
        for (const QString &event : given_up)
            QVERIFY2(event.section("request, ", 1).section(" ms", 0, 0).toInt() < AnswerWait::give_up_ms / 2,
                     qPrintable(event));
    }

    // A Modbus TCP reply is judged by its own framing: every third one
    // malformed is dropped with a line that names what disagreed, or given
    // up when it stops short, and the good reply after it is shown. No CRC,
    // which Modbus TCP does not carry, is blamed.
    void malformed_replies_cost_only_themselves_data()
    {
        QTest::addColumn<int>("malformed");
        QTest::addColumn<bool>("its_answer_shown");
        QTest::addColumn<QStringList>("traced");
        using M = GatewayPeer::Malformed;
        QTest::newRow("5 trailing bytes") << int(M::trailing_bytes) << true
                                          << QStringList{"(no reply to the request: protocol id 23130, not 0; 5 bytes dropped)"};
        QTest::newRow("length one too long")
            << int(M::length_long) << false
            << QStringList{"(reply malformed: length 56, but its byte count 52 makes it 55; 61 bytes dropped)"};
        QTest::newRow("length one too short")
            << int(M::length_short) << false
            << QStringList{"(reply malformed: length 54, but its byte count 52 makes it 55; 61 bytes dropped)"};
        QTest::newRow("protocol id 5") << int(M::protocol) << false
                                       << QStringList{"(no reply to the request: protocol id 5, not 0; 61 bytes dropped)"};
        QTest::newRow("another unit")
            << int(M::other_unit) << false
            << QStringList{"(no reply to the request: unit 2, the request went to unit 1; 61 bytes dropped)"};
        QTest::newRow("a header, then silence")
            << int(M::header_only) << false
            << QStringList{"(7 of 61 bytes; the rest awaited)", "(reply incomplete: 7 of 61 bytes, given up "};
    }
    void malformed_replies_cost_only_themselves()
    {
        QFETCH(int, malformed);
        QFETCH(bool, its_answer_shown);
        QFETCH(QStringList, traced);
        PeerRig rig([&](GatewayPeer &peer) {
            peer.modbus_tcp = true;
            peer.malform_every = 3;
            peer.malformed = GatewayPeer::Malformed(malformed);
        });
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.polls() >= 30, 30000);
        rig.window.reset();
        const int answered = rig.peer.answered();
        const int good = its_answer_shown ? answered : answered - answered / 3;
        qInfo("%d answered, %d of them good, %d shown", answered, good, int(rig.shown.size()));
        QVERIFY2(rig.stale().isEmpty(), qPrintable("shown: " + rig.stale()));
        QVERIFY(rig.shown.size() >= good - 1);
        for (const QString &text : traced)
            QVERIFY2(rig.count(text) >= answered / 3 - 1, qPrintable(text + "\n" + rig.events().filter("(").join('\n')));
        QCOMPARE(rig.count("CRC"), 0);
        QCOMPARE(rig.count("line noisy"), 0);
    }

    // The gateway loses power under the window: the port shows closed, as a
    // pulled adapter's does, with the reason in the list's tooltip; it is
    // connected again by itself, one attempt a second at most, once the
    // gateway is back.
    void a_lost_connection_shows_the_port_lost_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("Modbus TCP") << "tcp";
        QTest::newRow("RTU over TCP") << "rtu+tcp";
    }
    void a_lost_connection_shows_the_port_lost()
    {
        QFETCH(QString, scheme);
        GatewayRig rig(scheme);
        QVERIFY(rig.running());
        rig.drive.kill();
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"), 3000);
        QVERIFY(rig.ui().COM_Combo->isEnabled());
        QVERIFY(!rig.ui().Check_begin_read_modbus->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(),
                                  QString("cann't open the COM , check the COM ID"), 2000);
        const QString tooltip = rig.ui().COM_Combo->toolTip();
        QVERIFY2(tooltip.startsWith("com1: the connection to the gateway was lost (closed by the gateway)"),
                 qPrintable(tooltip));
        // A write meanwhile goes nowhere, as on a closed port.
        rig.send("speed", "100");
        QCOMPARE(rig.ui().Text_send_data->toolTip(), QString("Port closed; not sent"));

        const QString host = rig.drive.url.section("//", 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.count(host + ": reconnecting, attempt") >= 3, 6000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.ui().COM_Combo->toolTip().contains("last open failed: connection refused"), 3000);
        QVERIFY(rig.drive.start_again());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"), 5000);
        QVERIFY(rig.ui().COM_Combo->toolTip().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(), QString("runing"), 5000);

        // Each trace line begins with the seconds since the trace began, to
        // the millisecond: two moments a second apart are traced at least
        // 999 ms apart, and a timer that fires 5 % early shows 950.
        QFile file(rig.dir.filePath("line.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<qint64> attempts_ms;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.contains(": reconnecting, attempt"))
                attempts_ms << qRound64(line.left(12).trimmed().toDouble() * 1000);
        QVERIFY(attempts_ms.size() >= 3);
        for (qsizetype i = 1; i < attempts_ms.size(); ++i)
            QVERIFY2(attempts_ms[i] - attempts_ms[i - 1] >= NetworkLine::reconnect_every_ms - 1,
                     qPrintable(QString::number(attempts_ms[i] - attempts_ms[i - 1])));
        QVERIFY(rig.traced(QStringLiteral("port com1 %1: closed: the connection was lost").arg(rig.drive.url)));
        QVERIFY(rig.traced(QStringLiteral("port com1 %1: reopened: the connection is back").arg(rig.drive.url)));
    }

    // A write the gateway answers long after its read cycle: the data box
    // says it is unanswered while it waits, then what the answer said, late.
    void a_late_write_answer_is_the_writes_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("an exception") << true
                                      << "The drive refused the write: illegal function (exception 01); answered late, ";
        QTest::newRow("an acknowledgement") << false << "The drive acknowledged the write late, ";
    }
    void a_late_write_answer_is_the_writes()
    {
        QFETCH(bool, refused);
        QFETCH(QString, outcome);
        SlowWriteGateway gateway;
        gateway.refuse_writes = refused;
        TracedWindow rig;
        rig.open(gateway.url());
        rig.ui().Option_100ms->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_waring_code_note->text(), QString("runing"), 5000);
        rig.ui().Combo_send_type->setCurrentIndex(rig.ui().Combo_send_type->findText("PU_all(pulse)"));
        rig.ui().Text_send_data->setText("1000");
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(gateway.writes(), 1, 2000);
        QLineEdit *box = rig.ui().Text_send_data;
        QTRY_COMPARE_WITH_TIMEOUT(box->toolTip(),
                                  QString("No answer from the drive to this write; it may not have been carried out"), 1000);
        QCOMPARE(box->palette().color(QPalette::Base), QColor(255, 176, 176));
        QTRY_VERIFY2_WITH_TIMEOUT(box->toolTip().startsWith(outcome), qPrintable(box->toolTip()), 2000);
        QVERIFY2(box->toolTip().contains(QRegularExpression(" (4|5)\\d\\d ms after it was sent$")), qPrintable(box->toolTip()));
        QCOMPARE(box->palette().color(QPalette::Base) == QColor(255, 176, 176), refused);
        QVERIFY(rig.traced("the late answer is the write's"));
        // Polls go on after it, and the mark stays until the next Send.
        QTRY_VERIFY_WITH_TIMEOUT(rig.count("poll") > 0, 1000);
        QTest::qWait(300);
        QVERIFY(box->toolTip().startsWith(outcome));
    }

    // A gateway that sends far more than the line holds: it is held back
    // while the line is full, and every byte still comes through, in order,
    // as the line is read; its close is then seen as a loss.
    void a_flood_beyond_what_the_line_holds_comes_through()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        constexpr int total = 4 * NetworkLine::most_unread_bytes + 12345;
        QByteArray sent(total, Qt::Uninitialized);
        for (int i = 0; i < total; ++i)
            sent[i] = char(i * 7 + i / 251);
        QPointer<QTcpSocket> peer;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            peer = server.nextPendingConnection();
            peer->write(sent);
        });
        NetworkLine line;
        QStringList lost;
        connect(&line, &NetworkLine::connectionLost, this, [&](const QString &why) { lost << why; });
        QString why;
        const auto address = NetworkAddress::parse(QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(server.serverPort()), &why);
        QVERIFY(address);
        line.open(*address);
        QByteArray came;
        // Read only now and then, so that the line fills and holds the gateway back.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char chunk[1000];
                for (int n; came.size() < total && (n = line.read(chunk, sizeof chunk)) > 0;)
                    came.append(chunk, n);
                return came.size() >= total;
            }(),
            20000);
        QCOMPARE(came.size(), total);
        QVERIFY(came == sent);
        QVERIFY(lost.isEmpty());
        QVERIFY(peer);
        peer->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(lost, QStringList{QStringLiteral("closed by the gateway")}, 5000);
        line.close();
    }

    // An IPv6 peer is named in the trace as a URL writes it, its port apart.
    void an_ipv6_peer_is_traced_in_brackets()
    {
        NetworkLine line;
        QStringList notes;
        connect(&line, &NetworkLine::note, this, [&](const QString &text) { notes << text; });
        QString why;
        const auto address = NetworkAddress::parse("tcp://[::1]:15700", &why);
        QVERIFY(address);
        line.open(*address);
        QVERIFY(!notes.isEmpty());
        QVERIFY2(notes.first().startsWith("[::1]:15700: connecting"), qPrintable(notes.first()));
        line.close();
    }
};

QTEST_MAIN(TestNetwork)
#include "tst_network.moc"
