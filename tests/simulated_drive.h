#pragma once

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/prctl.h>

// The drive simulator as a child process, on a pseudo-terminal linked in a
// temporary folder. Stopped by its own process id when the test ends.
class SimulatedDrive
{
public:
    // With `keep_stderr` the simulator's standard error (its --trace) is kept
    // for the test to read instead of passed on.
    explicit SimulatedDrive(const QStringList &options = {}, bool keep_stderr = false)
    {
        link = dir.filePath("drive");
        process.setProcessChannelMode(keep_stderr ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        // Should the test be killed, the simulator goes too and removes its link.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), options + QStringList{"--link", link});
        if (!process.waitForStarted(5000))
            return;
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && process.state() == QProcess::Running && clock.elapsed() < 5000)
            process.waitForReadyRead(100);
        ready_line = QString::fromUtf8(process.readLine()).trimmed();
        while (!QFileInfo::exists(link) && clock.elapsed() < 5000 && process.state() == QProcess::Running)
            QTest::qWait(20);
    }
    ~SimulatedDrive()
    {
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
        }
        process.waitForFinished(2000);
    }
    bool ready() const { return process.state() == QProcess::Running && QFileInfo::exists(link); }

    QTemporaryDir dir;
    QString link;
    QProcess process;
    QString ready_line; // what the simulator printed once serving
};
