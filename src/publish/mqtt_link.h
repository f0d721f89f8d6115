#pragma once

#include "publish_target.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;
struct mosquitto;

// One connection to the broker with its own last will, worked from the Qt
// event loop on libmosquitto's socket: it connects, retries once a second
// when the broker cannot be reached or is lost, and says so as signals.
class MqttLink : public QObject {
    Q_OBJECT
public:
    struct Settings {
        PublishTarget target;
        PublishCredentials credentials;
        QString ca_file;
        QString client_id;
        // Retained "false" on this topic when the connection ends without a goodbye.
        QString will_topic;
    };

    MqttLink(const Settings &settings, QObject *parent = nullptr);
    ~MqttLink() override;

    // Begins connecting. False, with lastError(), when libmosquitto refuses
    // the settings themselves (a CA file it cannot use).
    bool start();
    bool isConnected() const { return link_ == Link::connected; }
    QString lastError() const { return last_error_; }
    int attempts() const { return attempts_; }
    // Messages handed over and not yet written (QoS 0) or acknowledged (QoS 1).
    int inFlight() const { return in_flight_.size(); }
    // False, with the reason in *why, when libmosquitto would not take it.
    bool handOver(const QByteArray &topic, const QByteArray &payload, int qos, bool retain, QString *why);
    // Waits, outside the event loop, for what was handed over to be written,
    // then says goodbye, so that the broker keeps the will to itself. True
    // when all of it went.
    bool finish();
    // Goes without a goodbye: the broker publishes the will.
    void abandon();

signals:
    void attempting(int attempt);
    void connected();
    // `was_connected`: the connection was up, rather than an attempt failing.
    void lost(const QString &reason, bool was_connected);

private:
    // idle -> connecting -> connected -> (lost) waiting -> connecting ...; finished is final.
    enum class Link { idle, connecting, connected, waiting, finished };

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    bool make_client();
    void connect_now();
    void connect_to(const QString &host);
    void connected_with(int rc);
    void lose(int rc);
    void lose(const QString &reason);
    QString reason_for(int rc) const;
    void readable();
    void writable();
    void sync_notifiers();
    void drop_notifiers();
    // Works the socket outside the event loop until done() or the time is up: for the end only.
    void pump(const std::function<bool()> &done, int within_ms);
    void stop_timers();

    Settings settings_;
    mosquitto *mosq_ = nullptr;
    Link link_ = Link::idle;
    std::unique_ptr<QSocketNotifier> read_notifier_;
    std::unique_ptr<QSocketNotifier> write_notifier_;
    int notifier_fd_ = -1;
    int lookup_id_ = -1;
    // The broker's other addresses, when its name has several.
    QStringList untried_;
    QTimer misc_timer_;
    QTimer retry_timer_;
    QTimer connect_timer_;
    QSet<int> in_flight_;
    QSet<int> written_early_;
    QString last_error_;
    QString last_log_error_;
    // A CONNACK refusal, which libmosquitto then reports again as a lost link.
    QString refusal_;
    int attempts_ = 0;
};
