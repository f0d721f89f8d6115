#pragma once

#include "drive_answer.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <csignal>

#include <sys/prctl.h>

// The drive simulator listening on the loopback, as a gateway would on the
// cabinet's network: Modbus TCP ("tcp") or RTU over TCP ("rtu+tcp"), on a
// port the system has just handed out. Stopped by its own process id.
class NetworkDrive
{
public:
    NetworkDrive(const QString &scheme, const QStringList &options = {})
    {
        url = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(free_port());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), options + QStringList{"--listen", url});
        if (!process.waitForStarted(5000))
            return;
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && process.state() == QProcess::Running && clock.elapsed() < 5000)
            process.waitForReadyRead(100);
        ready_line = QString::fromUtf8(process.readLine()).trimmed();
    }
    ~NetworkDrive()
    {
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
        }
        process.waitForFinished(2000);
    }
    bool ready() const { return process.state() == QProcess::Running && ready_line.endsWith(url); }
    // Killed, as a gateway that loses power: no goodbye on the connection
    // beyond what the system sends for a process gone.
    void kill()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Back at the same address, as the gateway after its reboot.
    bool start_again(const QStringList &options = {})
    {
        process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), options + QStringList{"--listen", url});
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && process.state() == QProcess::Running && clock.elapsed() < 5000)
            process.waitForReadyRead(100);
        ready_line = QString::fromUtf8(process.readLine()).trimmed();
        return ready();
    }

    // A loopback port nobody listens on once this returns.
    static quint16 free_port()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    QString url;
    QProcess process;
    QString ready_line;
};

// A gateway played by the test on the loopback, RTU over TCP or Modbus TCP,
// with the faults of real ones: answers it buffered before the connection,
// garbage bursts, answers that come late, answers lost, replies malformed.
// Each answer to a poll carries the poll's number (from 1) in register 5;
// the ones it held from before carry 0xDEAD.
class GatewayPeer : public QObject
{
public:
    static constexpr int stamp_register = 5;
    static constexpr int old_stamp = 0xDEAD;

    // Modbus TCP: requests and replies under MBAP headers.
    bool modbus_tcp = false;
    // Every n-th poll goes unanswered.
    int lose_every = 0;
    // Modbus TCP: every n-th reply goes out malformed, as `malformed` makes it.
    enum class Malformed {
        trailing_bytes,  // 5 bytes more after it
        length_long,     // a length field one too long
        length_short,    // one too short
        protocol,        // protocol id 5
        other_unit,      // unit 2
        header_only,     // its header, then nothing
    };
    int malform_every = 0;
    Malformed malformed = Malformed::trailing_bytes;

    // Answers handed over as each connection is made.
    int buffered_on_connect = 0;
    // Garbage (never address 1) before every n-th answer, and after every answer.
    int burst_every = 0;
    int burst_bytes = 64 * 1024;
    int burst_after_each = 0;
    // How long after its poll each answer goes.
    int answer_after_ms = 0;

    GatewayPeer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(modbus_tcp ? "tcp" : "rtu+tcp").arg(server_.serverPort());
    }
    // Polls received so far; an answer shown fresh carries the last of them.
    int polls() const { return polls_; }
    int answered() const { return answered_; }

    static QByteArray garbage(int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i % 7 == 0 ? 0xFE : QRandomGenerator::global()->bounded(256));
        return bytes;
    }

private:
    void accept()
    {
        while (QTcpSocket *next = server_.nextPendingConnection()) {
            if (client_)
                client_->deleteLater();
            client_ = next;
            held_.clear();
            QByteArray old;
            for (int i = 0; i < buffered_on_connect; ++i)
                old += drive_answer(registers_with({{stamp_register, old_stamp}}));
            if (!old.isEmpty())
                client_->write(old);
            QObject::connect(next, &QTcpSocket::readyRead, this, [this, next] { take(next); });
        }
    }
    // Modbus TCP: the reply under `header` (transaction, protocol, length,
    // unit) to an RTU answer, as malformed as asked.
    QByteArray mbap_reply(const QByteArray &header, const QByteArray &answer, int number) const
    {
        QByteArray pdu = answer.mid(1, answer.size() - 3);
        int length = 1 + int(pdu.size());
        QByteArray protocol(2, 0);
        char unit = header[6];
        QByteArray after;
        if (malform_every > 0 && number % malform_every == 0) {
            switch (malformed) {
            case Malformed::trailing_bytes: after = QByteArray(5, char(0x5A)); break;
            case Malformed::length_long: ++length; break;
            case Malformed::length_short: --length; break;
            case Malformed::protocol: protocol[1] = 5; break;
            case Malformed::other_unit: unit = 2; break;
            case Malformed::header_only: pdu.clear(); break;
            }
        }
        QByteArray reply = header.left(2) + protocol;
        reply.append(char(length >> 8));
        reply.append(char(length & 0xFF));
        reply.append(unit);
        return reply + pdu + after;
    }
    void take(QTcpSocket *from)
    {
        held_ += from->readAll();
        // A poll: 8 bytes of RTU, or an MBAP header and a 5-byte PDU.
        const int size = modbus_tcp ? 12 : 8;
        while (held_.size() >= size) {
            const QByteArray mbap = held_.left(modbus_tcp ? 7 : 0);
            const QByteArray poll = modbus_tcp ? held_.mid(6, 6) : held_.left(8);
            held_.remove(0, size);
            if (poll[0] != 1 || poll[1] != 3)
                continue;
            const int number = ++polls_;
            if (lose_every > 0 && number % lose_every == 0)
                continue;
            QByteArray reply;
            if (burst_every > 0 && number % burst_every == 0)
                reply += garbage(burst_bytes);
            const QByteArray answer = drive_answer(registers_with({{stamp_register, number}}));
            reply += modbus_tcp ? mbap_reply(mbap, answer, number) : answer;
            if (burst_after_each > 0)
                reply += garbage(burst_after_each);
            QPointer<QTcpSocket> to(from);
            auto send = [this, to, reply] {
                if (to && to->state() == QAbstractSocket::ConnectedState) {
                    to->write(reply);
                    ++answered_;
                }
            };
            if (answer_after_ms > 0)
                QTimer::singleShot(answer_after_ms, Qt::PreciseTimer, this, send);
            else
                send();
        }
    }

    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QByteArray held_;
    int polls_ = 0;
    int answered_ = 0;
};

// A Modbus TCP gateway played by the test on the loopback that answers polls
// at once and every write only after `write_answer_after_ms`: with an
// exception 01 when `refuse_writes` (as libmodbus does for a function it
// does not serve), else with the request's echo.
class SlowWriteGateway : public QObject
{
public:
    int write_answer_after_ms = 500;
    bool refuse_writes = true;

    SlowWriteGateway()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *next = server_.nextPendingConnection())
                QObject::connect(next, &QTcpSocket::readyRead, this, [this, next] { take(next); });
        });
    }
    QString url() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(server_.serverPort()); }
    int writes() const { return writes_; }

private:
    void take(QTcpSocket *from)
    {
        QByteArray &held = held_[from];
        held += from->readAll();
        constexpr int header = 7;
        while (held.size() >= header) {
            const int whole = header - 1 + (quint8(held[4]) << 8 | quint8(held[5]));
            if (held.size() < whole)
                return;
            const QByteArray request = held.left(whole);
            held.remove(0, whole);
            const QByteArray transaction = request.left(2);
            const char unit = request[6];
            const QByteArray pdu = request.mid(header);
            QByteArray reply_pdu;
            if (quint8(pdu[0]) == 0x03) {
                const QByteArray rtu = drive_answer(registers_with({{0, 1}}), quint8(unit));
                reply_pdu = rtu.mid(1, rtu.size() - 3);
            } else {
                ++writes_;
                reply_pdu = pdu;
                if (refuse_writes) {
                    reply_pdu.clear();
                    reply_pdu.append(char(quint8(pdu[0]) | 0x80));
                    reply_pdu.append(char(0x01));
                }
            }
            QByteArray reply = transaction + QByteArray(2, 0);
            reply.append(char((reply_pdu.size() + 1) >> 8));
            reply.append(char((reply_pdu.size() + 1) & 0xFF));
            reply.append(unit);
            reply += reply_pdu;
            QPointer<QTcpSocket> to(from);
            auto send = [to, reply] {
                if (to && to->state() == QAbstractSocket::ConnectedState)
                    to->write(reply);
            };
            if (quint8(pdu[0]) == 0x03)
                send();
            else
                QTimer::singleShot(write_answer_after_ms, Qt::PreciseTimer, this, send);
        }
    }

    QTcpServer server_;
    QHash<QTcpSocket *, QByteArray> held_;
    int writes_ = 0;
};
