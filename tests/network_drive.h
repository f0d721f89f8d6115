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

// A gateway played by the test on the loopback, RTU over TCP, with the
// faults of real ones: answers it buffered before the connection, garbage
// bursts, answers that come late. Each answer to a poll carries the poll's
// number (from 1) in register 5; the ones it held from before carry 0xDEAD.
class GatewayPeer : public QObject
{
public:
    static constexpr int stamp_register = 5;
    static constexpr int old_stamp = 0xDEAD;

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
    QString url() const { return QStringLiteral("rtu+tcp://127.0.0.1:%1").arg(server_.serverPort()); }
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
    void take(QTcpSocket *from)
    {
        held_ += from->readAll();
        while (held_.size() >= 8) {
            const QByteArray poll = held_.left(8);
            held_.remove(0, 8);
            if (poll[0] != 1 || poll[1] != 3)
                continue;
            const int number = ++polls_;
            QByteArray reply;
            if (burst_every > 0 && number % burst_every == 0)
                reply += garbage(burst_bytes);
            reply += drive_answer(registers_with({{stamp_register, number}}));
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
