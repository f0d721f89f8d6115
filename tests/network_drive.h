#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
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
