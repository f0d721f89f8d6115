#pragma once

#include <QString>

#include <atomic>

class QThread;

// A virtual serial line between two pseudo-terminals: the Modbus server
// opens one end, the tool the other. A relay thread copies bytes between
// the two masters so that the line behaves like a UART at 19200 baud:
// answers trickle out one byte per character time, and requests reach the
// server one frame per read, which is what the Qt RTU server needs to
// recognise them.
class LineRelay
{
public:
    explicit LineRelay(bool pacing);
    ~LineRelay();

    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    bool open(QString *error);
    void start();
    void stop();

    // Slave device the Modbus server opens.
    QString serverPortPath() const { return m_serverPath; }
    // Slave device the tool reaches through the link.
    QString toolPortPath() const { return m_toolPath; }

private:
    void run();
    void closeAll();

    bool m_pacing;
    int m_serverMaster = -1;
    int m_serverSlave = -1;
    int m_toolMaster = -1;
    int m_toolSlave = -1;
    int m_wake[2] = {-1, -1};
    QString m_serverPath;
    QString m_toolPath;
    QThread *m_thread = nullptr;
    std::atomic_bool m_stopping{false};
};
