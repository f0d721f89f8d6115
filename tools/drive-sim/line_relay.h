#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

class LineFaults;
class QThread;

// A virtual serial line between two pseudo-terminals: the Modbus server
// opens one end, the tool the other. A relay thread copies bytes between
// the two masters so that the line behaves like a UART at 19200 baud:
// answers trickle out one byte per character time, and requests reach the
// server one frame per read, which is what the Qt RTU server needs to
// recognise them. Answers pass through the line faults on the way, and
// reach the tool as the line carries them, in bursts (a USB adapter) or in
// chunks (a network serial server); after a stall a queued drive's answers
// go out back to back. Several drives may share the line, each a server on
// a pseudo-terminal of its own: every request reaches them all, as on a bus,
// and their answers take turns on the one line.
class LineRelay
{
public:
    // `drives`: the address of each drive on the line, to name it in the
    // answer log when there are several.
    LineRelay(bool pacing, LineFaults *faults, const QList<int> &drives = {1});
    ~LineRelay();

    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    bool open(QString *error);
    void start();
    void stop();

    // The line stops taking the tool's requests, as a stalled adapter or a
    // peer that no longer reads: they wait in the kernel until resumed.
    void setStalled(bool stalled);
    // The `drive`th drive no longer hears requests, as one whose cable was
    // pulled while the others stay on the line; or hears them again.
    void setDriveCut(int drive, bool cut);

    // Closes the tool's end, so the tool sees a hang-up, and later makes a
    // new one, with a new path. The relay must be stopped around unplug().
    void unplug();
    bool replug(QString *error);

    // Slave device the Modbus server of the `drive`th drive opens.
    QString serverPortPath(int drive = 0) const { return m_servers.at(std::size_t(drive)).path; }
    // Slave device the tool reaches through the link.
    QString toolPortPath() const { return m_toolPath; }

private:
    void run();
    void wake();
    void closeAll();

    struct ServerEnd {
        int address = 0; // as the answer log names the drive, 0 when it is alone
        int master = -1;
        int slave = -1;
        QString path;
        std::shared_ptr<std::atomic_bool> cut = std::make_shared<std::atomic_bool>(false);
    };

    bool m_pacing;
    LineFaults *m_faults;
    std::vector<ServerEnd> m_servers;
    int m_toolMaster = -1;
    int m_toolSlave = -1;
    int m_wake[2] = {-1, -1};
    QString m_toolPath;
    QThread *m_thread = nullptr;
    std::atomic_bool m_stopping{false};
    std::atomic_bool m_stalled{false};
};
