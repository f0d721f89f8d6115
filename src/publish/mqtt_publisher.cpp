#include "mqtt_publisher.h"

#include "answer_message.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSysInfo>

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#ifdef Q_OS_WIN
#include <winsock2.h>

// Windows polls sockets with WSAPoll, whose pollfd holds a SOCKET where
// libmosquitto hands out an int.
static int poll(pollfd *fds, ULONG count, INT timeout_ms)
{
    return WSAPoll(fds, count, timeout_ms);
}
static SOCKET socket_of(int fd)
{
    return static_cast<SOCKET>(fd);
}
#else
#include <poll.h>

static int socket_of(int fd)
{
    return fd;
}
#endif

namespace {

// The peer closed or the connection failed: readable for ever, with nothing to read.
bool hung_up(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{socket_of(fd), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// The broker hears from us at least this often, and so notices a tool gone
// without its socket closing (a cable pulled) within one and a half times it.
constexpr int keepalive_s = 30;
// libmosquitto wants its housekeeping (pings, retries) about once a second.
constexpr int misc_interval_ms = 1000;
constexpr int retry_interval_ms = 1000;
// A broker that takes the connection and says nothing, or SYNs that go
// nowhere (a firewall that drops them), would hold a connect for minutes.
constexpr int connect_limit_ms = 10000;
// Answers already handed over and not yet written: beyond these the broker or
// the network is too slow, and newer answers are worth more than a backlog.
constexpr int in_flight_limit = 64;
// A clean end waits this long at most for its last messages to be written.
constexpr int finish_flush_ms = 1000;
constexpr int state_qos = 0;
// Retained states should not be lost to a connection that breaks in between.
constexpr int online_qos = 1;

const QByteArray true_payload = QByteArrayLiteral("true");
const QByteArray false_payload = QByteArrayLiteral("false");

void init_library()
{
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

} // namespace

qint64 publish_wait_ms(qint64 now_ms, std::optional<qint64> last_sent_ms, qint64 period_ms)
{
    if (period_ms <= 0 || !last_sent_ms)
        return 0;
    const qint64 due = *last_sent_ms + period_ms;
    return due > now_ms ? due - now_ms : 0;
}

MqttPublisher::MqttPublisher(const PublishOptions &options, QObject *parent) : QObject(parent), options_(options)
{
    init_library();
    clock_.start();
    if (options_.client_id.isEmpty())
        options_.client_id = QStringLiteral("kestrune-%1-%2")
                                 .arg(QSysInfo::machineHostName())
                                 .arg(QCoreApplication::applicationPid());
    misc_timer_.setInterval(misc_interval_ms);
    connect(&misc_timer_, &QTimer::timeout, this, [this] {
        if (mosq_ && link_ != Link::waiting && link_ != Link::finished) {
            mosquitto_loop_misc(mosq_);
            sync_notifiers();
        }
    });
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(retry_interval_ms);
    connect(&retry_timer_, &QTimer::timeout, this, &MqttPublisher::connect_now);
    connect_timer_.setSingleShot(true);
    connect_timer_.setInterval(connect_limit_ms);
    connect(&connect_timer_, &QTimer::timeout, this, [this] {
        if (link_ == Link::connecting)
            lost(QStringLiteral("no answer within %1 s").arg(connect_limit_ms / 1000));
    });
}

MqttPublisher::~MqttPublisher()
{
    finish();
    drop_notifiers();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool MqttPublisher::start()
{
    if (link_ != Link::idle)
        return true;
    mosq_ = mosquitto_new(options_.client_id.toUtf8().constData(), true, this);
    if (!mosq_) {
        last_error_ = QStringLiteral("MQTT: cannot make a client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::on_publish);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::on_log);

    const QByteArray will_topic = tool_online_topic(options_.target.prefix).toUtf8();
    int rc = mosquitto_will_set(mosq_, will_topic.constData(), false_payload.size(), false_payload.constData(),
                                online_qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.credentials.empty())
        rc = mosquitto_username_pw_set(mosq_, options_.credentials.user.toUtf8().constData(),
                                       options_.credentials.password.toUtf8().constData());
    if (rc == MOSQ_ERR_SUCCESS && options_.target.tls) {
        if (options_.ca_file.isEmpty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(mosq_, QFile::encodeName(options_.ca_file).constData(), nullptr, nullptr,
                                   nullptr, nullptr);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        last_error_ = QStringLiteral("MQTT: %1").arg(reason_for(rc));
        if (options_.target.tls && !options_.ca_file.isEmpty())
            last_error_ = QStringLiteral("MQTT: CA file %1: %2").arg(options_.ca_file, reason_for(rc));
        link_ = Link::finished;
        return false;
    }
    misc_timer_.start();
    connect_now();
    return true;
}

void MqttPublisher::connect_now()
{
    if (link_ == Link::finished)
        return;
    link_ = Link::connecting;
    refusal_.clear();
    last_log_error_.clear();
    ++attempts_;
    connect_timer_.start();
    emit note(QStringLiteral("MQTT: connecting to %1 (attempt %2)").arg(broker_text(options_.target)).arg(attempts_));
    // Resolving the host name is libmosquitto's, and blocks; the TCP connect
    // and the TLS handshake do not.
    const int rc = mosquitto_connect_async(mosq_, options_.target.host.toUtf8().constData(), options_.target.port,
                                           keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc);
        return;
    }
    drop_notifiers();
    sync_notifiers();
}

void MqttPublisher::on_connect(mosquitto *, void *self, int rc) { static_cast<MqttPublisher *>(self)->connected(rc); }

void MqttPublisher::on_disconnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->link_ != Link::finished)
        p->lost(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
}

void MqttPublisher::on_publish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttPublisher *>(self);
    // A QoS 0 message is often written, and told, before mosquitto_publish returns its id.
    if (!p->in_flight_.remove(mid))
        p->written_early_.insert(mid);
}

void MqttPublisher::on_log(mosquitto *, void *self, int level, const char *text)
{
    // TLS failures are told only here, as OpenSSL's own words.
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->last_log_error_ = QString::fromUtf8(text);
}

void MqttPublisher::connected(int rc)
{
    if (rc != 0) {
        refusal_ = QString::fromUtf8(mosquitto_connack_string(rc));
        return;
    }
    link_ = Link::connected;
    connect_timer_.stop();
    failure_told_ = false;
    last_error_.clear();
    in_flight_.clear();
    written_early_.clear();
    emit note(QStringLiteral("MQTT: connected to %1").arg(broker_text(options_.target)));
    // Retained states as they are now, which the broker may have lost or
    // which changed while the link was down; before anyone told of the link
    // can add to them.
    send_online(tool_online_topic(options_.target.prefix), true);
    for (const auto &[address, drive] : drives_)
        send_online(drive_online_topic(options_.target.prefix, address), drive.online);
    emit connectedChanged(true);
}

QString MqttPublisher::reason_for(int rc) const
{
    QString text;
    if (!refusal_.isEmpty())
        text = refusal_;
    else if (rc == MOSQ_ERR_TLS && !last_log_error_.isEmpty())
        text = QStringLiteral("TLS failed: %1").arg(last_log_error_);
    else if (rc == MOSQ_ERR_ERRNO)
        text = QString::fromLocal8Bit(std::strerror(errno));
    else
        text = QString::fromUtf8(mosquitto_strerror(rc));
    // libmosquitto's texts are sentences; ours go on after them.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

void MqttPublisher::lost(int rc) { lost(reason_for(rc)); }

void MqttPublisher::lost(const QString &reason)
{
    if (link_ == Link::waiting || link_ == Link::finished)
        return;
    const bool was_connected = link_ == Link::connected;
    link_ = Link::waiting;
    connect_timer_.stop();
    in_flight_.clear();
    written_early_.clear();
    drop_notifiers();
    if (was_connected) {
        emit note(QStringLiteral("MQTT: connection to %1 lost: %2").arg(broker_text(options_.target), reason));
        emit connectedChanged(false);
    }
    fail(reason);
    retry_timer_.start();
}

void MqttPublisher::fail(const QString &reason)
{
    last_error_ = QStringLiteral("MQTT broker %1: %2").arg(broker_text(options_.target), reason);
    emit note(last_error_);
    if (!failure_told_) {
        failure_told_ = true;
        emit problem(last_error_ + QStringLiteral("; retrying every second"));
    }
}

void MqttPublisher::readable()
{
    if (!mosq_ || link_ == Link::waiting || link_ == Link::finished)
        return;
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(rc);
        return;
    }
    // A TLS handshake on a connection that failed or was closed is retried
    // by libmosquitto as long as it is called, and never reported.
    if (link_ == Link::connecting && hung_up(mosquitto_socket(mosq_))) {
        const QString tls_reason = last_log_error_.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last_log_error_);
        lost(QStringLiteral("connection refused or closed before the broker answered%1").arg(tls_reason));
        return;
    }
    sync_notifiers();
}

void MqttPublisher::writable()
{
    if (!mosq_ || link_ == Link::waiting || link_ == Link::finished)
        return;
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        lost(rc);
    else
        sync_notifiers();
}

void MqttPublisher::sync_notifiers()
{
    if (link_ == Link::waiting || link_ == Link::finished)
        return;
    const int fd = mosquitto_socket(mosq_);
    if (fd != notifier_fd_)
        drop_notifiers();
    if (fd < 0)
        return;
    if (!read_notifier_) {
        notifier_fd_ = fd;
        read_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(read_notifier_.get(), &QSocketNotifier::activated, this, &MqttPublisher::readable);
        write_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(write_notifier_.get(), &QSocketNotifier::activated, this, &MqttPublisher::writable);
    }
    write_notifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttPublisher::drop_notifiers()
{
    // Called from the notifiers' own signals too: they go when those return.
    for (auto *n : {&read_notifier_, &write_notifier_}) {
        if (*n) {
            (*n)->setEnabled(false);
            n->release()->deleteLater();
        }
    }
    notifier_fd_ = -1;
}

int MqttPublisher::heldCount() const
{
    int n = 0;
    for (const auto &entry : drives_)
        n += entry.second.release && entry.second.release->isActive() ? 1 : 0;
    return n;
}

void MqttPublisher::publish(const Answer &answer, const QString &status_text, const QString &warning_text)
{
    if (link_ == Link::finished)
        return;
    Drive &drive = drives_[answer.address];
    if (!drive.online) {
        drive.online = true;
        send_online(drive_online_topic(options_.target.prefix, answer.address), true);
    }
    const auto period_ms = static_cast<qint64>(std::llround(options_.every_s * 1000.0));
    const qint64 wait = publish_wait_ms(clock_.elapsed(), drive.last_sent_ms, period_ms);
    if (wait == 0) {
        if (drive.release)
            drive.release->stop();
        send_state(answer.address, drive, {answer, status_text, warning_text});
        return;
    }
    // Kept as it came: the message is made only for the answer that goes.
    drive.held = HeldAnswer{answer, status_text, warning_text};
    if (!drive.release) {
        drive.release = new QTimer(this);
        drive.release->setSingleShot(true);
        const int address = answer.address;
        connect(drive.release, &QTimer::timeout, this, [this, address] { release_held(address); });
    }
    if (!drive.release->isActive())
        drive.release->start(static_cast<int>(wait));
}

void MqttPublisher::release_held(int address)
{
    Drive &drive = drives_[address];
    if (!drive.held)
        return;
    const HeldAnswer held = std::move(*drive.held);
    send_state(address, drive, held);
}

void MqttPublisher::send_state(int address, Drive &drive, const HeldAnswer &held)
{
    drive.held.reset();
    drive.last_sent_ms = clock_.elapsed();
    QString why;
    if (link_ != Link::connected)
        why = QStringLiteral("not connected to %1").arg(broker_text(options_.target));
    else if (in_flight_.size() >= in_flight_limit)
        why = QStringLiteral("%1 is not taking them fast enough").arg(broker_text(options_.target));
    else if (!hand_over(state_topic(options_.target.prefix, address),
                        answer_message(held.answer, held.status_text, held.warning_text), state_qos, false))
        why = QStringLiteral("libmosquitto refused them");
    if (why.isEmpty()) {
        ++sent_;
        if (drop_told_) {
            drop_told_ = false;
            emit note(QStringLiteral("MQTT: publishing again after %1 dropped answers").arg(dropped_since_told_));
        }
        return;
    }
    ++dropped_;
    ++dropped_since_told_;
    if (!drop_told_) {
        drop_told_ = true;
        dropped_since_told_ = 1;
        const QString line = QStringLiteral("MQTT: answers dropped, %1; publishing resumes by itself").arg(why);
        emit note(line);
        emit problem(line);
    }
}

void MqttPublisher::setDriveOnline(int address, bool online)
{
    if (link_ == Link::finished)
        return;
    Drive &drive = drives_[address];
    if (drive.online == online)
        return;
    // The last answer before the silence goes first, so that nothing arrives
    // after the drive was said to be gone.
    if (!online && drive.release && drive.release->isActive()) {
        drive.release->stop();
        release_held(address);
    }
    drive.online = online;
    send_online(drive_online_topic(options_.target.prefix, address), online);
}

void MqttPublisher::send_online(const QString &topic, bool online)
{
    // While the link is down the broker keeps the last it had; the state as it
    // is then is sent on connecting.
    if (link_ == Link::connected)
        hand_over(topic, online ? true_payload : false_payload, online_qos, true);
}

bool MqttPublisher::hand_over(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        emit note(QStringLiteral("MQTT: publishing on %1 failed: %2").arg(topic, reason_for(rc)));
        return false;
    }
    if (!written_early_.remove(mid))
        in_flight_.insert(mid);
    sync_notifiers();
    return true;
}

void MqttPublisher::pump(const std::function<bool()> &done, int within_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < within_ms) {
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0)
            return;
        pollfd p{socket_of(fd), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(within_ms - waited.elapsed())) <= 0)
            return;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS)
            return;
        if ((p.revents & POLLOUT) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS)
            return;
    }
}

void MqttPublisher::finish()
{
    if (link_ == Link::finished)
        return;
    retry_timer_.stop();
    misc_timer_.stop();
    connect_timer_.stop();
    for (auto &entry : drives_) {
        if (entry.second.release)
            entry.second.release->stop();
    }
    if (link_ == Link::connected) {
        for (auto &[address, drive] : drives_) {
            if (drive.online)
                send_online(drive_online_topic(options_.target.prefix, address), false);
        }
        send_online(tool_online_topic(options_.target.prefix), false);
        // Closing with the broker's acknowledgements unread would reset the
        // connection, and the broker would drop what it had not read yet and
        // send the will as for a tool that died. The last words are a few
        // hundred bytes, so the bound only covers a broker that stopped.
        pump([this] { return link_ != Link::connected || in_flight_.isEmpty(); }, finish_flush_ms);
        const bool still_connected = link_ == Link::connected;
        // From here the link's end is ours, not a loss to report or retry.
        link_ = Link::finished;
        if (still_connected) {
            mosquitto_disconnect(mosq_);
            pump([this] { return !mosquitto_want_write(mosq_); }, finish_flush_ms);
        }
    }
    link_ = Link::finished;
    drop_notifiers();
}
