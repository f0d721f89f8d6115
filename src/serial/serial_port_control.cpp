#include "serial_port_control.h"

#include "open_failure.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// The value a settings field names, from the ones the control knows.
template <typename T>
bool pick(const QString &text, std::initializer_list<std::pair<const char *, T>> known, T &out)
{
    for (const auto &[name, value] : known) {
        if (text == QLatin1String(name)) {
            out = value;
            return true;
        }
    }
    return false;
}

bool parseSettings(const QString &text, LineSettings &out)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return false;

    bool ok = false;
    const QString baud_text = fields[0].trimmed();
    // toInt alone would take "+9600"; only plain digits are a baud rate.
    if (baud_text.isEmpty() || !std::all_of(baud_text.begin(), baud_text.end(),
                                            [](QChar c) { return c.isDigit(); }))
        return false;
    const qint32 baud = baud_text.toInt(&ok);
    if (!ok || baud <= 0)
        return false;

    LineSettings::Parity parity;
    int data_bits;
    LineSettings::StopBits stop_bits;
    if (!pick(fields[1].trimmed().toUpper(), {{"N", LineSettings::Parity::none}, {"E", LineSettings::Parity::even},
                                              {"O", LineSettings::Parity::odd}, {"M", LineSettings::Parity::mark},
                                              {"S", LineSettings::Parity::space}}, parity)
        || !pick(fields[2].trimmed(), {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}, data_bits)
        || !pick(fields[3].trimmed(), {{"1", LineSettings::StopBits::one}, {"1.5", LineSettings::StopBits::one_and_half},
                                       {"2", LineSettings::StopBits::two}}, stop_bits))
        return false;

    out = {baud, parity, data_bits, stop_bits};
    return true;
}

}  // namespace

namespace {
// Looks that find nothing back off, doubling, this many times; then the
// control stops looking until told what to expect next.
constexpr int most_empty_looks = 4;
constexpr double first_empty_backoff_ms = 2;
// A look that finds part of a reply measures when it began, from the bytes
// that came since at the line's rate. A byte held up on its way (a busy
// machine, an adapter) only makes a reply seem to begin later, so the
// earliest of the last few measures is the truest. The looks come this much
// later than that, so jitter seldom brings one before the last byte, and
// creep back by the step after each look that found the reply whole.
constexpr double reply_margin_ms = 1.0;
constexpr double reply_step_down_ms = 0.02;
} // namespace

SerialPortControl::SerialPortControl(QObject *parent) : QObject(parent)
{
    reply_begins_ms_.fill(longest_reply_delay_ms);
    look_.setSingleShot(true);
    look_.setTimerType(Qt::PreciseTimer);
    connect(&look_, &QTimer::timeout, this, &SerialPortControl::look);
    // A network line says when bytes come, so it is read then, not looked at.
    connect(&line_, &PortLine::arrived, this, &SerialPortControl::look);
    connect(&line_, &PortLine::failed, this, [this](const QString &why) {
        open_failure_ = why;
        lose();
    });
    connect(&line_, &PortLine::note, this, &SerialPortControl::lineNote);
}

const char *SerialPortControl::notSentReason() const
{
    if (const char *why = line_.notSent())
        return why;
    return line_.isOpen() ? "transmit queue full" : "port closed";
}

SerialPortControl::~SerialPortControl() { closeLine(); }

bool SerialPortControl::setCommPort(int port)
{
    if (line_.isOpen() || port < first_port || port > last_port)
        return false;
    comm_port_ = port;
    return true;
}

bool SerialPortControl::setSettings(const QString &settings)
{
    LineSettings parsed;
    if (!parseSettings(settings, parsed))
        return false;
    if (line_.isOpen() && !line_.apply(parsed)) {
        line_.apply(line_settings_);
        return false;
    }
    settings_ = settings;
    line_settings_ = parsed;
    return true;
}

bool SerialPortControl::setPortOpen(bool open)
{
    if (!open) {
        closeLine();
        return true;
    }
    if (line_.isOpen())
        return false;
    const QString path = devicePathFor(comm_port_);
    if (path.isEmpty()) {
        open_failure_ = open_failure_reason(path);
        return false;
    }
    if (!line_.open(path, line_settings_, &open_failure_))
        return false;
    open_failure_.clear();
    port_lost_ = false;
    return true;
}

void SerialPortControl::closeLine()
{
    line_.close();
    look_.stop();
    reply_bytes_ = 0;
    flooded_ = false;
    in_head_ = in_tail_ = 0;
    in_frame_ = false;
    frame_.clear();
    pending_out_.clear();
}

// The device went away: give up the line, so that nothing spins on a dead
// descriptor, and let the window show the port closed.
void SerialPortControl::lose()
{
    closeLine();
    port_lost_ = true;
    // Said once the handler that found it has returned, so that the window
    // shows the port closed even when a write, not a look, found it gone.
    QMetaObject::invokeMethod(this, [this] { emit readable(); }, Qt::QueuedConnection);
}

void SerialPortControl::Output(const QByteArray &bytes)
{
    if (!line_.isOpen() || bytes.isEmpty())
        return;
    if (in_frame_)
        frame_ += bytes;
    else
        writeWhole(bytes);
}

void SerialPortControl::beginFrame()
{
    in_frame_ = true;
    frame_.clear();
}

bool SerialPortControl::endFrame()
{
    in_frame_ = false;
    QByteArray frame;
    frame.swap(frame_);
    return line_.isOpen() && !frame.isEmpty() && writeWhole(frame);
}

bool SerialPortControl::writeWhole(const QByteArray &frame)
{
    if (!finishPending())
        return false;
    int taken = 0;
    switch (line_.write(frame.constData(), int(frame.size()), &taken)) {
    case SerialLine::Sent::whole:
        since_write_.start();
        written_ = int(frame.size());
        return true;
    case SerialLine::Sent::part:
        // The driver may take part of a frame when its queue is nearly full;
        // the rest goes out before anything else so no frame is ever left cut.
        pending_out_ = frame.mid(taken);
        since_write_.start();
        written_ = int(frame.size());
        return true;
    case SerialLine::Sent::refused:
        return false;  // queue full: this frame is skipped whole
    case SerialLine::Sent::gone:
        lose();
        return false;
    }
    return false;
}

bool SerialPortControl::finishPending()
{
    while (!pending_out_.isEmpty()) {
        int taken = 0;
        const SerialLine::Sent sent = line_.write(pending_out_.constData(), int(pending_out_.size()), &taken);
        if (sent == SerialLine::Sent::gone) {
            lose();
            return false;
        }
        if (taken == 0)
            return false;
        pending_out_.remove(0, taken);
    }
    return true;
}

void SerialPortControl::fill()
{
    if (in_head_ > 0) {
        std::memmove(in_.data(), in_.data() + in_head_, static_cast<size_t>(in_tail_ - in_head_));
        in_tail_ -= in_head_;
        in_head_ = 0;
    }
    const int room = read_buffer_size - in_tail_;
    if (room <= 0)
        return;
    const int n = line_.read(in_.data() + in_tail_, room);
    if (n < 0) {
        lose();
        return;
    }
    in_tail_ += n;
    // A tty hands over a little less than its buffer when full; more than
    // half a buffer at one read is no answer but a flood.
    flooded_ = n > read_buffer_size / 2;
}

int SerialPortControl::InBufferCount()
{
    if (!line_.isOpen())
        return 0;
    // A frame cut by a full queue is finished as soon as the peer reads again.
    finishPending();
    // A look that announces bytes has just read the driver; reading it again
    // at once would only find it empty.
    if (line_.isOpen() && !just_read_)
        fill();
    return line_.isOpen() ? waiting() : 0;
}

QByteArray SerialPortControl::InputBytes(int count)
{
    const int n = std::min(std::max(count, 0), waiting());
    const QByteArray bytes(in_.data() + in_head_, n);
    in_head_ += n;
    return bytes;
}

double SerialPortControl::charMs() const
{
    // Start bit, data bits, parity bit, stop bits.
    double bits = 1 + line_settings_.data_bits;
    if (line_settings_.parity != LineSettings::Parity::none)
        bits += 1;
    switch (line_settings_.stop_bits) {
    case LineSettings::StopBits::one: bits += 1; break;
    case LineSettings::StopBits::one_and_half: bits += 1.5; break;
    case LineSettings::StopBits::two: bits += 2; break;
    }
    return bits * 1000.0 / line_settings_.baud;
}

void SerialPortControl::expectReply(int bytes)
{
    if (!line_.isOpen() || bytes <= 0)
        return expectNothing();
    reply_bytes_ = bytes;
    empty_looks_ = 0;
    const double since = since_write_.isValid() ? double(since_write_.nsecsElapsed()) / 1e6 : 0;
    lookIn(reply_delay_ms_ + bytes * charMs() - since, true);
}

void SerialPortControl::expectMore(int bytes)
{
    if (!line_.isOpen() || bytes <= 0)
        return expectNothing();
    reply_bytes_ = 0;
    empty_looks_ = 0;
    lookIn(bytes * charMs() + 1, true);
}

void SerialPortControl::expectNothing()
{
    look_.stop();
    reply_bytes_ = 0;
}

// A look already due sooner stays: a reply that runs into the next read
// cycle must not have its look pushed back by every new request.
void SerialPortControl::lookIn(double ms, bool keep_sooner)
{
    if (line_.isNetwork())
        return;
    // A flood is read no faster than every flood_rest_ms.
    const double wait = flooded_ ? std::max(ms, double(flood_rest_ms)) : std::max(ms, 1.0);
    if (!clock_.isValid())
        clock_.start();
    const qint64 at = clock_.nsecsElapsed() + qint64(wait * 1e6);
    if (keep_sooner && look_.isActive() && look_at_ns_ <= at)
        return;
    look_at_ns_ = at;
    look_.start(int(std::lround(wait)));
}

void SerialPortControl::look()
{
    const int found = InBufferCount();
    if (!line_.isOpen()) {
        emit readable();  // the device went away
        return;
    }
    if (reply_bytes_ > 0 && found > 0 && since_write_.isValid()) {
        if (found >= reply_bytes_) {
            reply_delay_ms_ = std::max(0.0, reply_delay_ms_ - reply_step_down_ms);
        } else {
            const double began = double(since_write_.nsecsElapsed()) / 1e6 - found * charMs();
            reply_begins_ms_[next_measure_++ % reply_begins_ms_.size()] = std::max(0.0, began);
            const double earliest = *std::min_element(reply_begins_ms_.begin(), reply_begins_ms_.end());
            reply_delay_ms_ = std::min(earliest + reply_margin_ms, longest_reply_delay_ms);
        }
        reply_bytes_ = 0;
    }
    if (found > 0) {
        just_read_ = true;
        emit readable();
        just_read_ = false;
        return;
    }
    // Looked too soon, or nothing comes: look again a little later, and
    // then less and less often.
    if (++empty_looks_ <= most_empty_looks)
        lookIn(first_empty_backoff_ms * (1 << (empty_looks_ - 1)), false);
}

namespace {
QString device_overrides[SerialPortControl::last_port + 1];
}

void SerialPortControl::setDeviceOverride(int port, const QString &device)
{
    if (port >= first_port && port <= last_port)
        device_overrides[port] = device;
}

QList<SerialPortInfo> SerialPortControl::systemPorts() { return SerialLine::systemPorts(); }

QString SerialPortControl::devicePathFor(int port)
{
    // Only the last rule needs the system's list, and asking for it is slow.
    const QString named = devicePathFor(port, {});
#ifdef Q_OS_WIN
    return named;
#else
    return named.isEmpty() ? devicePathFor(port, systemPorts()) : named;
#endif
}

QString SerialPortControl::devicePathFor(int port, const QList<SerialPortInfo> &system_ports)
{
    if (port < first_port || port > last_port)
        return {};
    if (!device_overrides[port].isEmpty())
        return device_overrides[port];

    const QString from_env = qEnvironmentVariable(qPrintable(QStringLiteral("KESTRUNE_COM%1").arg(port)));
    if (!from_env.isEmpty())
        return from_env;

#ifdef Q_OS_WIN
    Q_UNUSED(system_ports);
    return QStringLiteral("COM%1").arg(port);
#else
    if (port > system_ports.size())
        return {};
    return system_ports.at(port - 1).systemLocation;
#endif
}
