#pragma once

#include <QByteArray>
#include <QObject>
#include <QList>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QString>

#include <array>

// Stands in for the communications control the window drives: the window only
// sets and reads these properties, one at a time, from its own thread. Setters
// return false where the control would raise an error; the caller turns that
// into its failure steps.
//
// QSerialPort only locks and configures the line; the bytes go through a
// descriptor of our own, read when the receive tick asks and never watched by
// the event loop, so a byte arriving wakes nothing.
class SerialPortControl : public QObject
{
    Q_OBJECT
public:
    static constexpr int first_port = 1;
    static constexpr int last_port = 12;

    explicit SerialPortControl(QObject *parent = nullptr);
    ~SerialPortControl() override;

    // Port number 1..12; may only change while the port is closed.
    bool setCommPort(int port);
    int CommPort() const { return comm_port_; }

    // "baud,parity,data,stop", e.g. "19200,N,8,1 " (surrounding blanks allowed).
    bool setSettings(const QString &settings);
    QString Settings() const { return settings_; }

    bool setInputMode(int mode);        // 0 text, 1 binary
    bool setInputLen(int len);          // bytes per Input read, 0 = all
    bool setRThreshold(int threshold);  // kept; no notification is raised
    bool setSThreshold(int threshold);  // kept; no notification is raised

    bool PortOpen() const;
    // Opening fails for a number with no device behind it, a busy or missing
    // device, or one that is not a serial line. Closing never fails.
    bool setPortOpen(bool open);

    // Received bytes are taken from the driver at most this many at a time;
    // the rest of a flood waits in (or is dropped by) the kernel.
    static constexpr int read_buffer_size = 4096;

    // Queues bytes for sending in order; dropped without failing while closed.
    // Bytes given between beginFrame and endFrame go to the line together:
    // while the driver's transmit queue is full (a peer that stops reading) a
    // frame is skipped whole, and sending resumes once the queue drains.
    void Output(const QByteArray &bytes);
    void beginFrame();
    // False when the frame was skipped whole (queue full, device gone).
    bool endFrame();
    // Received bytes waiting; 0 while closed. Takes what the driver holds now,
    // in one read, up to read_buffer_size.
    int InBufferCount();
    // Removes and returns the next waiting bytes, at most InputLen of them.
    QByteArray Input();
    // Removes and returns at most `count` of the bytes InBufferCount found.
    QByteArray InputBytes(int count);

    // True once an open port has been closed because its device went away;
    // cleared by the next successful open.
    bool PortLost() const { return port_lost_; }

    // The device path that a port number opens, empty when there is none: the
    // device set for it with setDeviceOverride, else KESTRUNE_COM<N> if set,
    // COM<N> on Windows, else the N-th of `system_ports`.
    static QString devicePathFor(int port);
    static QString devicePathFor(int port, const QList<QSerialPortInfo> &system_ports);
    // The system's serial ports as devicePathFor numbers them.
    static QList<QSerialPortInfo> systemPorts();
    // Maps a port number to a device for the rest of the run (the command
    // line's --port); an empty device removes the mapping.
    static void setDeviceOverride(int port, const QString &device);

private:
    void closeLine();
    void lose();
    void fill();
    bool writeWhole(const QByteArray &frame);
    bool finishPending();
    int waiting() const { return in_tail_ - in_head_; }

    QSerialPort port_;
    int fd_ = -1;
    std::array<char, read_buffer_size> in_{};
    int in_head_ = 0;  // in_[in_head_, in_tail_) waits to be taken
    int in_tail_ = 0;
    bool in_frame_ = false;
    QByteArray frame_;
    // The rest of a frame the driver took only in part; finished before any other.
    QByteArray pending_out_;
    int comm_port_ = first_port;
    QString settings_;
    qint32 baud_ = 9600;
    QSerialPort::Parity parity_ = QSerialPort::NoParity;
    QSerialPort::DataBits data_bits_ = QSerialPort::Data8;
    QSerialPort::StopBits stop_bits_ = QSerialPort::OneStop;
    int input_mode_ = 0;
    int input_len_ = 0;
    int r_threshold_ = 0;
    int s_threshold_ = 0;
    bool port_lost_ = false;
};
