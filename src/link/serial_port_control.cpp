#include "serial_port_control.h"

#include "open_failure.h"

#include <QSocketNotifier>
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

SerialPortControl::SerialPortControl(QObject *parent) : QObject(parent)
{
    look_.setSingleShot(true);
    look_.setTimerType(Qt::PreciseTimer);
    connect(&look_, &QTimer::timeout, this, [this] {
        looks_.lookFired();
        look(false);
    });
    clock_.start();
    looks_.setCharMs(charMs());
    QString unused;
    useLine(make_line(QString(), &unused));
}

void SerialPortControl::useLine(std::unique_ptr<Line> line)
{
    if (line_) {
        line_->disconnect(this);
        line_->close();
        // The old line may be the one whose signal brought us here.
        Line *old = line_.release();
        old->setParent(this);
        old->deleteLater();
    }
    line_ = std::move(line);
    // A network line says when bytes come, so it is read then, not looked at.
    connect(line_.get(), &Line::arrived, this, [this] { look(false); });
    connect(line_.get(), &Line::failed, this, [this](const QString &why) {
        open_failure_ = why;
        lose();
    });
    connect(line_.get(), &Line::note, this, &SerialPortControl::lineNote);
    connect(line_.get(), &Line::connectionLost, this, &SerialPortControl::loseConnection);
}

const char *SerialPortControl::notSentReason() const
{
    if (const char *why = notSent())
        return why;
    return line_->isOpen() ? "transmit queue full" : "port closed";
}

SerialPortControl::~SerialPortControl() { closeLine(); }

bool SerialPortControl::setCommPort(int port)
{
    if (PortOpen() || port < first_port || port > last_port)
        return false;
    // A lost connection is kept only for its own port to take up again.
    if (reconnecting_ && port != comm_port_)
        closeLine();
    comm_port_ = port;
    return true;
}

bool SerialPortControl::setSettings(const QString &settings)
{
    LineSettings parsed;
    if (!parseSettings(settings, parsed))
        return false;
    if (line_->isOpen() && !line_->apply(parsed)) {
        line_->apply(line_settings_);
        return false;
    }
    settings_ = settings;
    line_settings_ = parsed;
    looks_.setCharMs(charMs());
    return true;
}

bool SerialPortControl::setPortOpen(bool open)
{
    if (!open) {
        closeLine();
        return true;
    }
    const QString path = devicePathFor(comm_port_);
    if (reconnecting_ && path == opened_path_) {
        if (notSent()) {
            open_failure_ = line_->lastFailure();
            return false;
        }
        reconnecting_ = false;
        open_failure_.clear();
        loss_reason_.clear();
        port_lost_ = false;
        return true;
    }
    // The port number names another device now: the old connection goes.
    if (reconnecting_)
        closeLine();
    if (line_->isOpen())
        return false;
    if (path.isEmpty()) {
        open_failure_ = open_failure_reason(path);
        return false;
    }
    if (!opens_alike(*line_, path)) {
        std::unique_ptr<Line> line = make_line(path, &open_failure_);
        if (!line)
            return false;
        useLine(std::move(line));
    }
    line_->setTraced(traced_);
    if (!line_->open(path, line_settings_, &open_failure_))
        return false;
    open_failure_.clear();
    loss_reason_.clear();
    port_lost_ = false;
    opened_path_ = path;
    // Another device, or the same one after a while: what the last one taught
    // of its replies says nothing of this one.
    looks_.forgetReplies();
    if (line_->readableHandle() >= 0) {
        reply_watch_ = std::make_unique<QSocketNotifier>(line_->readableHandle(), QSocketNotifier::Read);
        reply_watch_->setEnabled(false);
        connect(reply_watch_.get(), &QSocketNotifier::activated, this, [this] {
            looks_.watchFired();
            obey();
            look(true);
        });
    }
    looks_.lineOpened(reply_watch_ != nullptr, !isNetwork());
    obey();
    return true;
}

double SerialPortControl::nowMs() const { return double(clock_.nsecsElapsed()) / 1e6; }

// Sets the timer and the watch as the scheduler decided.
void SerialPortControl::obey()
{
    if (looks_.lookSerial() != obeyed_serial_) {
        obeyed_serial_ = looks_.lookSerial();
        if (looks_.lookPending())
            look_.start(int(std::lround(looks_.lookWaitMs())));
        else
            look_.stop();
    }
    if (reply_watch_ && reply_watch_->isEnabled() != looks_.watching())
        reply_watch_->setEnabled(looks_.watching());
}

void SerialPortControl::closeLine()
{
    // A notifier must not outlive the descriptor it watches.
    reply_watch_.reset();
    looks_.lineClosed();
    line_->close();
    reconnecting_ = false;
    forgetLine();
}

// What the control held of the line's traffic, none of which the next
// connection or device may see.
void SerialPortControl::forgetLine()
{
    looks_.forgetLine();
    obey();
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

// A gateway's connection went: the port is lost as a device that went away
// is, but the line goes on reconnecting once a second, so that the port
// opens again the moment the gateway is back.
void SerialPortControl::loseConnection(const QString &why)
{
    forgetLine();
    reconnecting_ = true;
    port_lost_ = true;
    loss_reason_ = why;
    emit connectionLost(why);
    QMetaObject::invokeMethod(this, [this] { emit readable(); }, Qt::QueuedConnection);
}

void SerialPortControl::Output(const QByteArray &bytes)
{
    if (!PortOpen() || bytes.isEmpty())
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
    return PortOpen() && !frame.isEmpty() && writeWhole(frame);
}

bool SerialPortControl::writeWhole(const QByteArray &frame)
{
    if (!finishPending())
        return false;
    int taken = 0;
    switch (line_->write(frame.constData(), int(frame.size()), &taken)) {
    case Line::Sent::whole:
        looks_.written(nowMs());
        return true;
    case Line::Sent::part:
        // The driver may take part of a frame when its queue is nearly full;
        // the rest goes out before anything else so no frame is ever left cut.
        pending_out_ = frame.mid(taken);
        looks_.written(nowMs());
        return true;
    case Line::Sent::refused:
        return false;  // queue full: this frame is skipped whole
    case Line::Sent::gone:
        lose();
        return false;
    }
    return false;
}

bool SerialPortControl::finishPending()
{
    while (!pending_out_.isEmpty()) {
        int taken = 0;
        const Line::Sent sent = line_->write(pending_out_.constData(), int(pending_out_.size()), &taken);
        if (sent == Line::Sent::gone) {
            lose();
            return false;
        }
        if (taken == 0)
            return false;
        pending_out_.remove(0, taken);
    }
    return true;
}

int SerialPortControl::fill()
{
    if (in_head_ > 0) {
        std::memmove(in_.data(), in_.data() + in_head_, static_cast<size_t>(in_tail_ - in_head_));
        in_tail_ -= in_head_;
        in_head_ = 0;
    }
    const int room = read_buffer_size - in_tail_;
    if (room <= 0)
        return -1;
    const int n = line_->read(in_.data() + in_tail_, room);
    if (n < 0) {
        lose();
        return -1;
    }
    in_tail_ += n;
    return n;
}

// A tty hands over a little less than its buffer when full; more than half a
// buffer at one read is no answer but a flood.
bool SerialPortControl::isFlood(int read) { return read > read_buffer_size / 2; }

int SerialPortControl::InBufferCount()
{
    // What a reconnected line brings before its port is taken up again
    // waits in the socket, to be judged as bytes from before the open.
    if (!PortOpen())
        return 0;
    // A frame cut by a full queue is finished as soon as the peer reads again.
    finishPending();
    // A look that announces bytes has just read the driver; reading it again
    // at once would only find it empty. A gateway's socket may hold more
    // than one read takes, and nothing reads it again until more comes.
    if (line_->isOpen() && (!just_read_ || isNetwork())) {
        const int n = fill();
        if (n >= 0)
            looks_.taken(nowMs(), n, isFlood(n));
    }
    return line_->isOpen() ? waiting() : 0;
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
    if (!line_->isOpen() || bytes <= 0)
        return expectNothing();
    looks_.expectReply(nowMs(), bytes);
    obey();
}

void SerialPortControl::expectMore(int bytes)
{
    if (!line_->isOpen() || bytes <= 0)
        return expectNothing();
    looks_.expectMore(nowMs(), bytes, waiting());
    obey();
}

void SerialPortControl::expectNothing()
{
    looks_.expectNothing();
    obey();
}

bool SerialPortControl::replyPending() const { return line_->isOpen() && looks_.replyAwaitedMs(nowMs()) > 0; }

int SerialPortControl::msUntilLineFree() const { return line_->isOpen() ? looks_.msUntilLineFree(nowMs()) : 0; }

void SerialPortControl::look(bool woke_by_watch)
{
    // Nobody reads a lost port; a reconnected line's bytes wait for its open.
    if (reconnecting_)
        return;
    const int had = waiting();
    int fresh = -1;
    // As InBufferCount reads, but what the read took is the look's to judge.
    if (PortOpen()) {
        finishPending();
        if (line_->isOpen() && (!just_read_ || isNetwork()))
            fresh = fill();
    }
    if (!line_->isOpen()) {
        emit readable();  // the device went away
        return;
    }
    const LookScheduler::Outcome out =
        looks_.looked(nowMs(), woke_by_watch, had, fresh, fresh >= 0 && isFlood(fresh), waiting());
    obey();
    if (out.note == LookScheduler::Note::turned_lumpy)
        emit lineNote(QStringLiteral("the line hands bytes on in lumps (an adapter's latency timer, a "
                                     "gateway's packets): each is read as it comes"));
    else if (out.note == LookScheduler::Note::turned_paced)
        emit lineNote(QStringLiteral("the line brings bytes as it carries them: read by the line rate again"));
    if (out.announce) {
        just_read_ = true;
        emit readable();
        just_read_ = false;
    }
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
