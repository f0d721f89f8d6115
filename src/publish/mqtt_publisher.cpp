#include "mqtt_publisher.h"

#include "answer_message.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <cmath>

namespace {

// Answers already handed over and not yet written: beyond these the broker or
// the network is too slow, and newer answers are worth more than a backlog.
constexpr int in_flight_limit = 64;
constexpr int state_qos = 0;
// Retained states should not be lost to a connection that breaks in between.
constexpr int online_qos = 1;

const QByteArray true_payload = QByteArrayLiteral("true");
const QByteArray false_payload = QByteArrayLiteral("false");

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
    clock_.start();
    if (options_.client_id.isEmpty())
        options_.client_id = QStringLiteral("kestrune-%1-%2")
                                 .arg(QSysInfo::machineHostName())
                                 .arg(QCoreApplication::applicationPid());
}

MqttPublisher::~MqttPublisher() { finish(); }

MqttLink::Settings MqttPublisher::link_settings(const QString &client_id, const QString &will_topic) const
{
    return {options_.target, options_.credentials, options_.ca_file, client_id, will_topic};
}

bool MqttPublisher::start()
{
    if (tool_ || finished_)
        return !finished_;
    tool_ = std::make_unique<MqttLink>(link_settings(options_.client_id, tool_online_topic(options_.target.prefix)));
    connect(tool_.get(), &MqttLink::attempting, this, [this](int attempt) {
        emit note(QStringLiteral("MQTT: connecting to %1 (attempt %2)").arg(broker_text(options_.target)).arg(attempt));
    });
    connect(tool_.get(), &MqttLink::connected, this, &MqttPublisher::tool_connected);
    connect(tool_.get(), &MqttLink::lost, this, &MqttPublisher::tool_lost);
    if (!tool_->start()) {
        last_error_ = tool_->lastError();
        finished_ = true;
        return false;
    }
    return true;
}

bool MqttPublisher::isConnected() const { return tool_ && tool_->isConnected(); }

int MqttPublisher::willsSet() const
{
    int n = 0;
    for (const auto &entry : drives_)
        n += entry.second.will && entry.second.will->isConnected() ? 1 : 0;
    return n;
}

void MqttPublisher::tool_connected()
{
    failure_told_ = false;
    last_error_.clear();
    emit note(QStringLiteral("MQTT: connected to %1").arg(broker_text(options_.target)));
    // Retained states as they are now, which the broker may have lost or
    // which changed while the link was down; before anyone told of the link
    // can add to them.
    hand_over(tool_online_topic(options_.target.prefix), true_payload, online_qos, true);
    for (auto &[address, drive] : drives_) {
        drive.told.reset();
        if (!drive.will)
            add_will(address, drive);
        sync_online(address, drive);
    }
    emit connectedChanged(true);
}

void MqttPublisher::tool_lost(const QString &reason, bool was_connected)
{
    // The wills wait for the tool's link: a broker that is gone is then tried
    // once a second in all, not once for each drive as well. Ending them
    // without a goodbye has the broker, should it still be there, say the
    // drives gone while nothing is told of them.
    for (auto &entry : drives_) {
        if (entry.second.will) {
            entry.second.will->abandon();
            entry.second.will.release()->deleteLater();
        }
        entry.second.told.reset();
    }
    if (was_connected) {
        emit note(QStringLiteral("MQTT: connection to %1 lost: %2").arg(broker_text(options_.target), reason));
        emit connectedChanged(false);
    }
    fail(reason);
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

void MqttPublisher::add_will(int address, Drive &drive)
{
    const QString topic = drive_online_topic(options_.target.prefix, address);
    drive.will = std::make_unique<MqttLink>(
        link_settings(QStringLiteral("%1-drive%2").arg(options_.client_id).arg(address), topic));
    MqttLink *will = drive.will.get();
    connect(will, &MqttLink::connected, this, [this, address, topic] {
        emit note(QStringLiteral("MQTT: the last will of drive %1 is set, on %2").arg(address).arg(topic));
        Drive &d = drives_[address];
        sync_online(address, d);
    });
    connect(will, &MqttLink::lost, this, [this, address](const QString &reason, bool was_connected) {
        // The broker may have sent the will meanwhile: what it holds is not known.
        drives_[address].told.reset();
        if (was_connected)
            emit note(QStringLiteral("MQTT: the last will of drive %1 is gone with its connection: %2")
                          .arg(address)
                          .arg(reason));
    });
    // Its settings are the tool's, which libmosquitto took already.
    will->start();
}

void MqttPublisher::sync_online(int address, Drive &drive)
{
    // While a link is down the broker keeps the last it had, or the will; the
    // state as it is then is sent once both are up.
    if (finished_ || !isConnected() || !drive.will || !drive.will->isConnected() || drive.told == drive.online)
        return;
    if (hand_over(drive_online_topic(options_.target.prefix, address), drive.online ? true_payload : false_payload,
                  online_qos, true))
        drive.told = drive.online;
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
    if (finished_ || !tool_)
        return;
    Drive &drive = drives_[answer.address];
    if (drive.state_topic.isEmpty())
        drive.state_topic = state_topic_utf8(options_.target.prefix, answer.address);
    if (!drive.will && isConnected())
        add_will(answer.address, drive);
    if (!drive.online) {
        drive.online = true;
        sync_online(answer.address, drive);
    }
    const auto period_ms = static_cast<qint64>(std::llround(options_.every_s * 1000.0));
    const qint64 wait = publish_wait_ms(clock_.elapsed(), drive.last_sent_ms, period_ms);
    if (wait == 0) {
        if (drive.release)
            drive.release->stop();
        send_state(drive, {answer, status_text, warning_text});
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
    send_state(drive, held);
}

void MqttPublisher::send_state(Drive &drive, const HeldAnswer &held)
{
    drive.held.reset();
    drive.last_sent_ms = clock_.elapsed();
    enum class Why { none, not_connected, too_slow, refused } why = Why::none;
    if (!isConnected())
        why = Why::not_connected;
    else if (tool_->inFlight() >= in_flight_limit)
        why = Why::too_slow;
    else if (!hand_over(drive.state_topic,
                        answer_message(held.answer, status_utf8_.of(held.status_text),
                                       warning_utf8_.of(held.warning_text)),
                        state_qos, false))
        why = Why::refused;
    if (why == Why::none) {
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
        const QString broker = broker_text(options_.target);
        const QString reason = why == Why::not_connected ? QStringLiteral("not connected to %1").arg(broker)
                               : why == Why::too_slow    ? QStringLiteral("%1 is not taking them fast enough").arg(broker)
                                                         : QStringLiteral("libmosquitto refused them");
        const QString line = QStringLiteral("MQTT: answers dropped, %1; publishing resumes by itself").arg(reason);
        emit note(line);
        emit problem(line);
    }
}

void MqttPublisher::setDriveOnline(int address, bool online)
{
    if (finished_)
        return;
    const auto found = drives_.find(address);
    if (found == drives_.end())
        return;
    Drive &drive = found->second;
    if (drive.online == online)
        return;
    // The last answer before the silence goes first, so that nothing arrives
    // after the drive was said to be gone.
    if (!online && drive.release && drive.release->isActive()) {
        drive.release->stop();
        release_held(address);
    }
    drive.online = online;
    sync_online(address, drive);
}

bool MqttPublisher::hand_over(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    return hand_over(topic.toUtf8(), payload, qos, retain);
}

bool MqttPublisher::hand_over(const QByteArray &topic, const QByteArray &payload, int qos, bool retain)
{
    QString why;
    if (tool_->handOver(topic, payload, qos, retain, &why))
        return true;
    emit note(QStringLiteral("MQTT: publishing on %1 failed: %2").arg(QString::fromUtf8(topic), why));
    return false;
}

const QByteArray &MqttPublisher::Utf8Text::of(const QString &t)
{
    if (t != text) {
        text = t;
        utf8 = t.toUtf8();
    }
    return utf8;
}

void MqttPublisher::finish()
{
    if (finished_)
        return;
    for (auto &entry : drives_) {
        if (entry.second.release)
            entry.second.release->stop();
    }
    bool said = false;
    if (isConnected()) {
        for (auto &[address, drive] : drives_) {
            if (drive.told != false)
                hand_over(drive_online_topic(options_.target.prefix, address), false_payload, online_qos, true);
        }
        hand_over(tool_online_topic(options_.target.prefix), false_payload, online_qos, true);
    }
    finished_ = true;
    if (tool_)
        said = tool_->finish();
    // Drives whose "false" did not reach the broker get it from their wills.
    for (auto &entry : drives_) {
        if (!entry.second.will)
            continue;
        if (said)
            entry.second.will->finish();
        else
            entry.second.will->abandon();
    }
}
