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

namespace {
// Where the line offers nothing to watch, looks that find nothing back off,
// doubling, this many times; then the control stops looking until told what
// to expect next.
constexpr int most_empty_looks = 4;
constexpr double first_empty_backoff_ms = 2;
// The first look for a reply comes when a reply that began at the aimed
// moment would be whole. A drive whose turnaround varies makes any one
// moment a trade: a look that finds the reply whole decodes it as late as the
// look came after its end, one that finds part knows when the rest is due
// and costs one more wake-up. The aim moves by small steps so that about
// this share of looks find the reply whole: then half the replies cost one
// wake-up, and the others are decoded within the drive's spread below the aim.
// With a steady drive the aim settles just after its replies' end.
constexpr double found_whole_share = 0.5;
constexpr double reply_aim_step_ms = 0.25;
// A steady drive needs no such trade. Every so many replies one look comes
// early on purpose, finds the reply begun, and measures when it began; while
// those measures lie this close together the looks come just after the
// latest of them, and find nearly every reply whole.
constexpr int probe_every = 8;
// An uneven drive is probed less often: each probe costs it a wake-up, and
// only tells when it has turned steady.
constexpr int uneven_probe_every = 32;
constexpr double steady_spread_ms = 2.0;
constexpr double steady_margin_ms = 0.5;
constexpr double probe_lead_ms = 2.0;
// A look for the rest of a frame comes this long after its last byte is due,
// so that the line's own jitter seldom brings it before the end.
constexpr double rest_margin_ms = 1.0;
// A reply not begun this long after the moment its line's replies begin is
// taken as not coming: a drive that missed the request, or one that is not there.
constexpr double reply_overdue_ms = 20.0;
// A look for the rest of a frame, timed by the line's rate, that finds more
// than this many characters still missing shows a line that hands bytes on
// in lumps. Watched, such a line is taken as paced again once this many
// deliveries in a row carried no more than that: a paced line brings a
// prompt reader a byte or two at a time.
constexpr int lump_chars = 4;
constexpr int paced_deliveries = 8;
// A watcher woken by a paced line finds a byte or two, unless the machine
// kept it from waking: bytes more than this many characters late, or more
// than twice as many at once, were held back by the line.
constexpr int held_chars = 8;

double elapsed_ms(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }
} // namespace

SerialPortControl::SerialPortControl(QObject *parent) : QObject(parent)
{
    look_.setSingleShot(true);
    look_.setTimerType(Qt::PreciseTimer);
    connect(&look_, &QTimer::timeout, this, &SerialPortControl::look);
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
    connect(line_.get(), &Line::arrived, this, &SerialPortControl::look);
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
    forgetReplies();
    if (line_->readableHandle() >= 0) {
        reply_watch_ = std::make_unique<QSocketNotifier>(line_->readableHandle(), QSocketNotifier::Read);
        reply_watch_->setEnabled(false);
        connect(reply_watch_.get(), &QSocketNotifier::activated, this, [this] {
            watchForReply(false);
            woke_by_watch_ = true;
            look();
            woke_by_watch_ = false;
        });
    }
    return true;
}

void SerialPortControl::forgetReplies()
{
    lumpy_ = false;
    small_lumps_ = 0;
    rest_whole_at_ = 0;
    rest_timed_ = false;
    gap_check_ = false;
    reply_delay_ms_ = 0;
    reply_delay_learned_ = false;
    begins_measured_ = 0;
    replies_since_probe_ = 0;
    probing_ = false;
    reply_bytes_ = 0;
    reply_expected_ = false;
    bytes_since_write_ = false;
    empty_looks_ = 0;
    since_write_.invalidate();
    since_bytes_.invalidate();
}

void SerialPortControl::closeLine()
{
    // A notifier must not outlive the descriptor it watches.
    reply_watch_.reset();
    line_->close();
    reconnecting_ = false;
    forgetLine();
}

// What the control held of the line's traffic, none of which the next
// connection or device may see.
void SerialPortControl::forgetLine()
{
    look_.stop();
    forgetReplies();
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
        since_write_.start();
        bytes_since_write_ = false;
        return true;
    case Line::Sent::part:
        // The driver may take part of a frame when its queue is nearly full;
        // the rest goes out before anything else so no frame is ever left cut.
        pending_out_ = frame.mid(taken);
        since_write_.start();
        bytes_since_write_ = false;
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
    const int n = line_->read(in_.data() + in_tail_, room);
    if (n < 0) {
        lose();
        return;
    }
    in_tail_ += n;
    if (n > 0) {
        since_bytes_.start();
        bytes_since_write_ = true;
    }
    // A tty hands over a little less than its buffer when full; more than
    // half a buffer at one read is no answer but a flood.
    flooded_ = n > read_buffer_size / 2;
}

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
    if (line_->isOpen() && (!just_read_ || isNetwork()))
        fill();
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
    reply_expected_ = true;
    // Told again before anything came: a watch already armed for the first
    // byte keeps watching, with no look besides it.
    if (reply_watch_ && reply_watch_->isEnabled() && reply_bytes_ == bytes && !bytes_since_write_)
        return;
    watchForReply(false);
    gap_check_ = false;
    reply_bytes_ = bytes;
    empty_looks_ = 0;
    // With nothing written yet, a reply is awaited from now.
    if (!since_write_.isValid())
        since_write_.start();
    // The first reply of a line is watched for: its first bytes tell when
    // the line's replies begin, and whether the line hands them on in lumps.
    if (watchesLumps() || (!reply_delay_learned_ && reply_watch_ && !flooded_)) {
        rest_timed_ = false;
        watchUntilOverdue();
        return;
    }
    const double since = elapsed_ms(since_write_);
    double aim = reply_delay_ms_;
    const bool uneven = begins_measured_ >= reply_begins_ms_.size() && !steadyDrive();
    probing_ = reply_delay_learned_ && ++replies_since_probe_ >= (uneven ? uneven_probe_every : probe_every);
    if (probing_) {
        replies_since_probe_ = 0;
        const auto first = reply_begins_ms_.begin();
        const auto last = first + std::min(begins_measured_, reply_begins_ms_.size());
        aim = (begins_measured_ > 0 ? *std::min_element(first, last) : reply_delay_ms_) - probe_lead_ms;
    }
    if (lookIn(aim + bytes * charMs() - since, true))
        rest_timed_ = false;
}

// Watches the line for the reply's first bytes until no reply comes that late.
void SerialPortControl::watchUntilOverdue()
{
    const double left = longest_reply_delay_ms - elapsed_ms(since_write_);
    if (left <= 0) {
        watchForReply(false);
        reply_bytes_ = 0;  // no reply comes this late
        return;
    }
    watchForReply(true);
    lookIn(left, false);
}

void SerialPortControl::expectMore(int bytes)
{
    if (!line_->isOpen() || bytes <= 0)
        return expectNothing();
    watchForReply(false);
    gap_check_ = false;
    reply_bytes_ = 0;
    reply_expected_ = false;
    empty_looks_ = 0;
    rest_whole_at_ = waiting() + bytes;
    if (watchesLumps()) {
        look_.stop();
        rest_timed_ = false;
        watchForReply(true);  // the frame's byte timer bounds the watch
        return;
    }
    if (lookIn(bytes * charMs() + rest_margin_ms, true))
        rest_timed_ = true;
}

void SerialPortControl::expectNothing()
{
    look_.stop();
    watchForReply(false);
    reply_bytes_ = 0;
    reply_expected_ = false;
    rest_whole_at_ = 0;
    rest_timed_ = false;
    gap_check_ = false;
}

// A flood is read at the pace of timed looks, never as it comes.
bool SerialPortControl::watchesLumps() const { return lumpy_ && reply_watch_ && !flooded_; }

void SerialPortControl::countLump(int found)
{
    if (found > lump_chars) {
        small_lumps_ = 0;
        return;
    }
    if (++small_lumps_ < paced_deliveries)
        return;
    lumpy_ = false;
    small_lumps_ = 0;
    // What lumps taught of when replies begin is kept: it is late, if
    // anything, which holds requests back longer, and the looks learn on
    // from it. Forgotten, the next request could go out over a reply.
    emit lineNote(QStringLiteral("the line brings bytes as it carries them: read by the line rate again"));
}

void SerialPortControl::watchForReply(bool on)
{
    if (reply_watch_)
        reply_watch_->setEnabled(on);
}

double SerialPortControl::replyAwaitedMs() const
{
    if (!reply_expected_ || bytes_since_write_ || !reply_delay_learned_ || !since_write_.isValid())
        return 0;
    return std::max(0.0, reply_delay_ms_ + reply_overdue_ms - elapsed_ms(since_write_));
}

bool SerialPortControl::replyPending() const { return line_->isOpen() && replyAwaitedMs() > 0; }

int SerialPortControl::msUntilLineFree() const
{
    if (!line_->isOpen())
        return 0;
    double wait = replyAwaitedMs();
    if (since_bytes_.isValid())
        wait = std::max(wait, frame_gap_chars * charMs() - elapsed_ms(since_bytes_));
    return wait > 0 ? int(std::ceil(wait)) : 0;
}

// `found` bytes are the first of the reply to the frame written last: it
// began that many characters ago.
void SerialPortControl::learnReplyStart(int found, bool looked_too_soon)
{
    const double began = std::clamp(elapsed_ms(since_write_) - found * charMs(), 0.0, longest_reply_delay_ms);
    const bool probe = probing_;
    probing_ = false;
    const bool whole = found >= reply_bytes_;
    if (!reply_delay_learned_ || looked_too_soon || probe) {
        reply_begins_ms_[begins_measured_++ % reply_begins_ms_.size()] = began;
        if (!reply_delay_learned_ || looked_too_soon) {
            // The first measure of a line, or a look that came before the
            // reply began: aim where this reply began.
            reply_delay_ms_ = std::max(reply_delay_learned_ ? reply_delay_ms_ : 0.0, began);
            reply_delay_learned_ = true;
        }
    } else if (!steadyDrive()) {
        if (whole)
            reply_delay_ms_ -= reply_aim_step_ms * (1 - found_whole_share);
        else
            reply_delay_ms_ += reply_aim_step_ms * found_whole_share;
    } else if (!whole) {
        // A steady drive come slower: this reply's start is as good a measure.
        reply_begins_ms_[begins_measured_++ % reply_begins_ms_.size()] = began;
    }
    if (steadyDrive()) {
        const auto first = reply_begins_ms_.begin();
        const auto last = first + std::min(begins_measured_, reply_begins_ms_.size());
        reply_delay_ms_ = *std::max_element(first, last) + steady_margin_ms;
    }
    reply_delay_ms_ = std::clamp(reply_delay_ms_, 0.0, longest_reply_delay_ms);
}

bool SerialPortControl::steadyDrive() const
{
    if (begins_measured_ < reply_begins_ms_.size() / 2)
        return false;
    const auto first = reply_begins_ms_.begin();
    const auto last = first + std::min(begins_measured_, reply_begins_ms_.size());
    const auto [low, high] = std::minmax_element(first, last);
    return *high - *low <= steady_spread_ms;
}

// A look already due sooner stays: a reply that runs into the next read
// cycle must not have its look pushed back by every new request.
bool SerialPortControl::lookIn(double ms, bool keep_sooner)
{
    if (isNetwork())
        return false;
    // A flood is read no faster than every flood_rest_ms.
    const double wait = flooded_ ? std::max(ms, double(flood_rest_ms)) : std::max(ms, 1.0);
    if (!clock_.isValid())
        clock_.start();
    const qint64 at = clock_.nsecsElapsed() + qint64(wait * 1e6);
    if (keep_sooner && look_.isActive() && look_at_ns_ <= at)
        return false;
    look_at_ns_ = at;
    look_.start(int(std::lround(wait)));
    return true;
}

void SerialPortControl::look()
{
    // Nobody reads a lost port; a reconnected line's bytes wait for its open.
    if (reconnecting_)
        return;
    // Only the first bytes after a write tell when its reply began.
    const bool first_of_reply = reply_bytes_ > 0 && !bytes_since_write_ && since_write_.isValid();
    const bool timed_for_rest = std::exchange(rest_timed_, false) && !woke_by_watch_;
    const bool checking_gap = std::exchange(gap_check_, false);
    if (checking_gap && !woke_by_watch_)
        watchForReply(false);
    const int had = waiting();
    const int found = InBufferCount();
    if (!line_->isOpen()) {
        emit readable();  // the device went away
        return;
    }
    if (reply_watch_ && !lumpy_) {
        // Within a frame a paced line brings a byte every character time.
        // Bytes later than the line's rate says, or many at once to a
        // watcher, were held back and handed on in a lump.
        const bool rest_late = timed_for_rest && found + lump_chars < rest_whole_at_;
        const bool next_late = checking_gap && woke_by_watch_ && elapsed_ms(since_gap_check_) > held_chars * charMs();
        const bool heap = first_of_reply && woke_by_watch_ && found > 2 * held_chars;
        if (rest_late || next_late || heap) {
            lumpy_ = true;
            small_lumps_ = 0;
            emit lineNote(QStringLiteral("the line hands bytes on in lumps (an adapter's latency timer, a "
                                         "gateway's packets): each is read as it comes"));
        }
    } else if (lumpy_ && woke_by_watch_ && found > had) {
        countLump(found - had);
    }
    if (first_of_reply && found > 0) {
        const int expected = reply_bytes_;
        // A probe finds a reply unfinished on purpose.
        const bool unexpected = steadyDrive() && !probing_;
        // Lumps make a reply seem to begin later than it did: what they
        // teach holds requests back longer, never shorter.
        learnReplyStart(found, woke_by_watch_ || empty_looks_ > 0);
        reply_bytes_ = 0;
        if (found < expected && reply_watch_ && !watchesLumps() && (woke_by_watch_ || unexpected)) {
            // Its end is known; the receiver could make nothing of its
            // first bytes before then.
            rest_whole_at_ = expected;
            if (!woke_by_watch_) {
                // A steady drive's reply found unfinished: on a paced line
                // its next byte is on its way, on a lumpy one it waits for
                // the next lump. The watch tells which.
                gap_check_ = true;
                since_gap_check_.start();
                watchForReply(true);
            }
            if (lookIn((expected - found) * charMs() + rest_margin_ms, false))
                rest_timed_ = true;
            return;
        }
    }
    if (checking_gap && woke_by_watch_ && !lumpy_ && found < rest_whole_at_) {
        // Paced: the rest comes at the line's rate.
        if (lookIn((rest_whole_at_ - found) * charMs() + rest_margin_ms, false))
            rest_timed_ = true;
        return;
    }
    if (found > 0) {
        rest_whole_at_ = 0;
        just_read_ = true;
        emit readable();
        just_read_ = false;
        return;
    }
    // Looked too soon, or nothing comes: wait for the first byte, where the
    // line can be watched; else look again a little later, and then less
    // and less often.
    if (reply_bytes_ > 0 && reply_watch_) {
        ++empty_looks_;
        watchUntilOverdue();
        return;
    }
    // The rest of a frame is late: the next bytes wake the control, and the
    // frame's byte timer gives it up if none come.
    if (rest_whole_at_ > 0 && reply_watch_) {
        watchForReply(true);
        return;
    }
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
