#pragma once

#include "answer.h"
#include "mqtt_link.h"
#include "publish_target.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>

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
// libmosquitto's sockets: no thread of its own, and nothing the caller does
// waits for the broker. What cannot go is dropped and counted.
//
// Whether a drive answers is PREFIX/<address>/online, retained. MQTT gives a
// connection one last will, so each drive seen has a connection of its own
// that carries nothing but its will, "false" on that topic; the answers and
// the online states go on the tool's connection, whose will is PREFIX/online.
// A drive is said online only once its will is set, so that a tool killed
// never leaves it "true". A clean end sets every drive seen false itself.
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

    bool isConnected() const;
    QString lastError() const { return last_error_; }
    quint64 sentCount() const { return sent_; }
    quint64 droppedCount() const { return dropped_; }
    // Drives whose newest answer waits for its period to end.
    int heldCount() const;
    // Drives whose last will the broker holds now.
    int willsSet() const;

signals:
    // For the trace: each connection attempt, each change of the link.
    void note(const QString &line);
    // For the operator, once until it is over: the broker unreachable or
    // refusing, answers being dropped.
    void problem(const QString &line);
    void connectedChanged(bool connected);

private:
    struct HeldAnswer {
        Answer answer;
        QString status_text;
        QString warning_text;
    };

    struct Drive {
        bool online = false;
        // What the broker was last told of it; none when unknown (never told,
        // or its will may have been sent since).
        std::optional<bool> told;
        std::optional<qint64> last_sent_ms;
        std::optional<HeldAnswer> held;
        QTimer *release = nullptr;
        std::unique_ptr<MqttLink> will;
        // PREFIX/<address>/state, made once rather than for every answer.
        QByteArray state_topic;
    };

    // The last status and warning texts in UTF-8: the same few recur.
    struct Utf8Text {
        QString text;
        QByteArray utf8;
        const QByteArray &of(const QString &t);
    };

    MqttLink::Settings link_settings(const QString &client_id, const QString &will_topic) const;
    void tool_connected();
    void tool_lost(const QString &reason, bool was_connected);
    void add_will(int address, Drive &drive);
    void sync_online(int address, Drive &drive);
    void fail(const QString &reason);
    void send_state(Drive &drive, const HeldAnswer &held);
    void release_held(int address);
    bool hand_over(const QString &topic, const QByteArray &payload, int qos, bool retain);
    bool hand_over(const QByteArray &topic, const QByteArray &payload, int qos, bool retain);

    PublishOptions options_;
    std::unique_ptr<MqttLink> tool_;
    bool finished_ = false;
    QElapsedTimer clock_;
    std::map<int, Drive> drives_;
    Utf8Text status_utf8_;
    Utf8Text warning_utf8_;
    QString last_error_;
    quint64 sent_ = 0;
    quint64 dropped_ = 0;
    quint64 dropped_since_told_ = 0;
    bool failure_told_ = false;
    bool drop_told_ = false;
};
