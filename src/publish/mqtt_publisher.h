#pragma once

#include "answer.h"
#include "publish_target.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;

struct PublishOptions {
    PublishTarget target;
    PublishCredentials credentials;
    // mqtts: the CA that signed the broker's certificate; empty for the system's.
    QString ca_file;
    // A drive's newest answer goes at most once in this time; 0 sends every answer.
    double every_s = 1.0;
    // Empty: one made of the host name and the process id.
    QString client_id;
};

// How long a drive's newest answer waits before it may go, in ms (0: now).
qint64 publish_wait_ms(qint64 now_ms, std::optional<qint64> last_sent_ms, qint64 period_ms);

// Publishes drives' answers to an MQTT broker from the Qt event loop, on
// libmosquitto's socket: no thread of its own, and nothing the caller does
// waits for the broker. What cannot go is dropped and counted.
//
// Whether a drive answers is PREFIX/<address>/online, retained. MQTT gives a
// connection one last will, so the will is PREFIX/online (retained, false):
// the tool itself. A drive is live while both say true; a clean end sets
// every drive seen false as well.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    explicit MqttPublisher(const PublishOptions &options, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // Begins connecting. False, with lastError(), when the settings themselves
    // are refused (a CA file libmosquitto cannot use); a broker that cannot be
    // reached is retried once a second instead.
    bool start();
    void publish(const Answer &answer, const QString &status_text, const QString &warning_text);
    // A drive gone silent, or its port lost; its next answer makes it online again.
    void setDriveOnline(int address, bool online);
    // Says every drive seen and the tool are gone, and disconnects; for a clean exit.
    void finish();

    bool isConnected() const { return link_ == Link::connected; }
    QString lastError() const { return last_error_; }
    quint64 sentCount() const { return sent_; }
    quint64 droppedCount() const { return dropped_; }
    // Drives whose newest answer waits for its period to end.
    int heldCount() const;

signals:
    // For the trace: each connection attempt, each change of the link.
    void note(const QString &line);
    // For the operator, once until it is over: the broker unreachable or
    // refusing, answers being dropped.
    void problem(const QString &line);
    void connectedChanged(bool connected);

private:
    // idle -> connecting -> connected -> (lost) waiting -> connecting ...; finished is final.
    enum class Link { idle, connecting, connected, waiting, finished };

    struct HeldAnswer {
        Answer answer;
        QString status_text;
        QString warning_text;
    };

    struct Drive {
        bool online = false;
        std::optional<qint64> last_sent_ms;
        std::optional<HeldAnswer> held;
        QTimer *release = nullptr;
    };

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    void connect_now();
    void connected(int rc);
    void lost(int rc);
    void lost(const QString &reason);
    void fail(const QString &reason);
    QString reason_for(int rc) const;
    void readable();
    void writable();
    void sync_notifiers();
    void drop_notifiers();
    void send_state(int address, Drive &drive, const HeldAnswer &held);
    void release_held(int address);
    void send_online(const QString &topic, bool online);
    bool hand_over(const QString &topic, const QByteArray &payload, int qos, bool retain);
    // Works the socket outside the event loop until done() or the time is up: for the end only.
    void pump(const std::function<bool()> &done, int within_ms);

    PublishOptions options_;
    mosquitto *mosq_ = nullptr;
    Link link_ = Link::idle;
    std::unique_ptr<QSocketNotifier> read_notifier_;
    std::unique_ptr<QSocketNotifier> write_notifier_;
    int notifier_fd_ = -1;
    QTimer misc_timer_;
    QTimer retry_timer_;
    QTimer connect_timer_;
    QElapsedTimer clock_;
    std::map<int, Drive> drives_;
    // Messages handed to libmosquitto and not yet written (QoS 0) or acknowledged (QoS 1).
    QSet<int> in_flight_;
    QSet<int> written_early_;
    QString last_error_;
    QString last_log_error_;
    // A CONNACK refusal, which libmosquitto then reports again as a lost link.
    QString refusal_;
    quint64 sent_ = 0;
    quint64 dropped_ = 0;
    quint64 dropped_since_told_ = 0;
    int attempts_ = 0;
    bool failure_told_ = false;
    bool drop_told_ = false;
};
