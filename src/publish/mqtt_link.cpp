#include "mqtt_link.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#ifdef KESTRUNE_PUBLISH_RESOLVE
#include <QHostInfo>
#endif

#include <mosquitto.h>

#include <cerrno>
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
// A clean end waits this long at most for its last messages to be written.
constexpr int finish_flush_ms = 1000;
constexpr int will_qos = 1;

void init_library()
{
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

} // namespace

MqttLink::MqttLink(const Settings &settings, QObject *parent) : QObject(parent), settings_(settings)
{
    init_library();
    misc_timer_.setInterval(misc_interval_ms);
    connect(&misc_timer_, &QTimer::timeout, this, [this] {
        if (mosq_ && link_ != Link::waiting && link_ != Link::finished) {
            mosquitto_loop_misc(mosq_);
            sync_notifiers();
        }
    });
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(retry_interval_ms);
    connect(&retry_timer_, &QTimer::timeout, this, &MqttLink::connect_now);
    connect_timer_.setSingleShot(true);
    connect_timer_.setInterval(connect_limit_ms);
    connect(&connect_timer_, &QTimer::timeout, this, [this] {
        if (link_ == Link::connecting)
            lose(QStringLiteral("no answer within %1 s").arg(connect_limit_ms / 1000));
    });
}

MqttLink::~MqttLink()
{
    finish();
    drop_notifiers();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool MqttLink::start()
{
    if (link_ != Link::idle)
        return true;
    if (!make_client())
        return false;
    misc_timer_.start();
    connect_now();
    return true;
}

// A client with the will, the login and TLS set; false, with the reason in
// last_error_, when libmosquitto refuses one of them.
bool MqttLink::make_client()
{
    mosq_ = mosquitto_new(settings_.client_id.toUtf8().constData(), true, this);
    if (!mosq_) {
        last_error_ = QStringLiteral("MQTT: cannot make a client: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        link_ = Link::finished;
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &MqttLink::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttLink::on_publish);
    mosquitto_log_callback_set(mosq_, &MqttLink::on_log);

    static const char will_payload[] = "false";
    const QByteArray will_topic = settings_.will_topic.toUtf8();
    int rc = mosquitto_will_set(mosq_, will_topic.constData(), int(sizeof will_payload - 1), will_payload, will_qos,
                                true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.credentials.empty())
        rc = mosquitto_username_pw_set(mosq_, settings_.credentials.user.toUtf8().constData(),
                                       settings_.credentials.password.toUtf8().constData());
    if (rc == MOSQ_ERR_SUCCESS && settings_.target.tls) {
        if (settings_.ca_file.isEmpty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(mosq_, QFile::encodeName(settings_.ca_file).constData(), nullptr, nullptr,
                                   nullptr, nullptr);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        last_error_ = QStringLiteral("MQTT: %1").arg(reason_for(rc));
        if (settings_.target.tls && !settings_.ca_file.isEmpty())
            last_error_ = QStringLiteral("MQTT: CA file %1: %2").arg(settings_.ca_file, reason_for(rc));
        link_ = Link::finished;
        return false;
    }
    return true;
}

void MqttLink::connect_now()
{
    if (link_ == Link::finished)
        return;
    // A TLS client whose connection failed keeps state libmosquitto cannot
    // use again (with the system's certificates the next connect is refused
    // as "invalid function arguments", so a broker mended later would never
    // be reached): each attempt after a failure gets a fresh client.
    if (settings_.target.tls && attempts_ > 0 && link_ == Link::waiting) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        if (!make_client()) {
            emit lost(last_error_, false);
            return;
        }
    }
    link_ = Link::connecting;
    refusal_.clear();
    last_log_error_.clear();
    ++attempts_;
    connect_timer_.start();
    emit attempting(attempts_);
    const QString &host = settings_.target.host;
#ifdef KESTRUNE_PUBLISH_RESOLVE
    // libmosquitto resolves a name with a blocking getaddrinfo; Qt resolves
    // it on a thread of its own. TLS checks the certificate against the name
    // libmosquitto was given, so there the name stays, and its lookup blocks.
    if (!settings_.target.tls && QHostAddress(host).isNull()) {
        lookup_id_ = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
            lookup_id_ = -1;
            if (link_ != Link::connecting)
                return;
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                lose(QStringLiteral("cannot resolve %1: %2").arg(settings_.target.host, info.errorString()));
                return;
            }
            for (const QHostAddress &address : info.addresses())
                untried_.append(address.toString());
            connect_to(untried_.takeFirst());
        });
        return;
    }
#endif
    connect_to(host);
}

void MqttLink::connect_to(const QString &host)
{
    const int rc = mosquitto_connect_async(mosq_, host.toUtf8().constData(), settings_.target.port, keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(rc);
        return;
    }
    drop_notifiers();
    sync_notifiers();
}

void MqttLink::on_connect(mosquitto *, void *self, int rc) { static_cast<MqttLink *>(self)->connected_with(rc); }

void MqttLink::on_disconnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttLink *>(self);
    if (p->link_ != Link::finished)
        p->lose(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
}

void MqttLink::on_publish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttLink *>(self);
    // A QoS 0 message is often written, and told, before mosquitto_publish returns its id.
    if (!p->in_flight_.remove(mid))
        p->written_early_.insert(mid);
}

void MqttLink::on_log(mosquitto *, void *self, int level, const char *text)
{
    // TLS failures are told only here, as OpenSSL's own words.
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttLink *>(self)->last_log_error_ = QString::fromUtf8(text);
}

void MqttLink::connected_with(int rc)
{
    if (rc != 0) {
        refusal_ = QString::fromUtf8(mosquitto_connack_string(rc));
        return;
    }
    link_ = Link::connected;
    untried_.clear();
    connect_timer_.stop();
    last_error_.clear();
    in_flight_.clear();
    written_early_.clear();
    emit connected();
}

QString MqttLink::reason_for(int rc) const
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

void MqttLink::lose(int rc) { lose(reason_for(rc)); }

void MqttLink::lose(const QString &reason)
{
    if (link_ == Link::waiting || link_ == Link::finished)
        return;
    // A name with several addresses (localhost as ::1 and 127.0.0.1): the
    // next is tried at once, as libmosquitto's own lookup would.
    if (link_ == Link::connecting && !untried_.isEmpty()) {
        drop_notifiers();
        connect_to(untried_.takeFirst());
        return;
    }
    untried_.clear();
    const bool was_connected = link_ == Link::connected;
    link_ = Link::waiting;
    connect_timer_.stop();
    in_flight_.clear();
    written_early_.clear();
    drop_notifiers();
    last_error_ = QStringLiteral("MQTT broker %1: %2").arg(broker_text(settings_.target), reason);
    retry_timer_.start();
    emit lost(reason, was_connected);
}

void MqttLink::readable()
{
    if (!mosq_ || link_ == Link::waiting || link_ == Link::finished)
        return;
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(rc);
        return;
    }
    // A TLS handshake on a connection that failed or was closed is retried
    // by libmosquitto as long as it is called, and never reported.
    if (link_ == Link::connecting && hung_up(mosquitto_socket(mosq_))) {
        const QString tls_reason = last_log_error_.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last_log_error_);
        lose(QStringLiteral("connection refused or closed before the broker answered%1").arg(tls_reason));
        return;
    }
    sync_notifiers();
}

void MqttLink::writable()
{
    if (!mosq_ || link_ == Link::waiting || link_ == Link::finished)
        return;
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        lose(rc);
    else
        sync_notifiers();
}

void MqttLink::sync_notifiers()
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
        connect(read_notifier_.get(), &QSocketNotifier::activated, this, &MqttLink::readable);
        write_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(write_notifier_.get(), &QSocketNotifier::activated, this, &MqttLink::writable);
    }
    write_notifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttLink::drop_notifiers()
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

bool MqttLink::handOver(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, QString *why)
{
    if (link_ != Link::connected) {
        *why = QStringLiteral("not connected to %1").arg(broker_text(settings_.target));
        return false;
    }
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.constData(), static_cast<int>(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = reason_for(rc);
        return false;
    }
    if (!written_early_.remove(mid))
        in_flight_.insert(mid);
    sync_notifiers();
    return true;
}

void MqttLink::pump(const std::function<bool()> &done, int within_ms)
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

void MqttLink::stop_timers()
{
    retry_timer_.stop();
    misc_timer_.stop();
    connect_timer_.stop();
#ifdef KESTRUNE_PUBLISH_RESOLVE
    if (lookup_id_ >= 0)
        QHostInfo::abortHostLookup(lookup_id_);
    lookup_id_ = -1;
#endif
}

bool MqttLink::finish()
{
    if (link_ == Link::finished)
        return false;
    stop_timers();
    if (link_ == Link::connected) {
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
            drop_notifiers();
            return in_flight_.isEmpty() && !mosquitto_want_write(mosq_);
        }
    }
    link_ = Link::finished;
    drop_notifiers();
    return false;
}

void MqttLink::abandon()
{
    if (link_ == Link::finished)
        return;
    stop_timers();
    link_ = Link::finished;
    drop_notifiers();
    // The socket closes with the client, with no DISCONNECT before it.
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
}
