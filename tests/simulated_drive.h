#pragma once

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The drive simulator as a child process, on a pseudo-terminal linked in a
// temporary folder. Stopped by its own process id when the test ends.
class SimulatedDrive
{
public:
    explicit SimulatedDrive(const QStringList &options = {})
    {
        link = dir.filePath("drive");
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), QStringList{"--link", link} + options);
        process.waitForStarted(5000);
        QElapsedTimer clock;
        clock.start();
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
};
