#pragma once

// A real mosquitto broker on the loopback, started with a configuration of
// its own (KESTRUNE_MOSQUITTO, KESTRUNE_MOSQUITTO_PASSWD, KESTRUNE_OPENSSL
// name the programs), and a subscriber of libmosquitto's to everything under
// a prefix, which receives on libmosquitto's own thread so that the test's
// event loop is free for what it tests.

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <mosquitto.h>

#include <csignal>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

constexpr int mqtt_wait_ms = 10000;

inline int free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(1000);
}

// A broker with two listeners: one for anyone, one that wants a login.
class Broker {
public:
    static constexpr const char *user = "operator";
    static constexpr const char *password = "s3cret pass";

    bool setUp(bool tls = false)
    {
        if (!dir_.isValid())
            return false;
        open_port = free_port();
        login_port = free_port();
        if (tls && !make_certificates())
            return false;
        const QString passwords = dir_.filePath(QStringLiteral("passwords"));
        if (QProcess::execute(QStringLiteral(KESTRUNE_MOSQUITTO_PASSWD),
                              {QStringLiteral("-c"), QStringLiteral("-b"), passwords, QLatin1String(user),
                               QLatin1String(password)})
            != 0)
            return false;
        QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "per_listener_settings true\npersistence false\nlog_dest none\n";
        // As root the broker would become the mosquitto user, who cannot read
        // the test's own folder.
        if (::geteuid() == 0)
            text += "user root\n";
        text += "listener " + QByteArray::number(open_port) + " 127.0.0.1\nallow_anonymous true\n";
        text += "listener " + QByteArray::number(login_port) + " 127.0.0.1\nallow_anonymous false\n";
        text += "password_file " + QFile::encodeName(passwords) + "\n";
        if (tls) {
            tls_port = free_port();
            text += "listener " + QByteArray::number(tls_port) + " 127.0.0.1\nallow_anonymous true\n";
            text += "cafile " + QFile::encodeName(path("ca.crt")) + "\ncertfile "
                    + QFile::encodeName(path("server.crt")) + "\nkeyfile " + QFile::encodeName(path("server.key")) + "\n";
        }
        conf.write(text);
        return conf.flush();
    }

    bool start()
    {
        process_ = std::make_unique<QProcess>();
        process_->setStandardErrorFile(QProcess::nullDevice());
        process_->start(QStringLiteral(KESTRUNE_MOSQUITTO), {QStringLiteral("-c"), dir_.filePath(QStringLiteral("mosquitto.conf"))});
        if (!process_->waitForStarted())
            return false;
        const auto listening = [&] {
            return accepts(open_port) && accepts(login_port) && (tls_port == 0 || accepts(tls_port));
        };
        return QTest::qWaitFor([&] { return process_->state() != QProcess::Running || listening(); }, mqtt_wait_ms)
               && process_->state() == QProcess::Running;
    }

    QString path(const char *name) const { return dir_.filePath(QLatin1String(name)); }

    // A broker that stops reading, as one swapped out or stuck would.
    bool pause(bool paused) const { return ::kill(static_cast<pid_t>(process_->processId()), paused ? SIGSTOP : SIGCONT) == 0; }

    void kill()
    {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished();
        }
    }

    ~Broker() { kill(); }

    QString url(int port, const QString &prefix) const
    {
        return QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(prefix);
    }

    int open_port = 0;
    int login_port = 0;
    int tls_port = 0;

private:
    bool openssl(const QStringList &args) const
    {
        QProcess p;
        p.setWorkingDirectory(dir_.path());
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral(KESTRUNE_OPENSSL), args);
        return p.waitForFinished() && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // A CA and the broker's certificate it signed, for 127.0.0.1 by address;
    // and a second CA that signed nothing of the broker's.
    bool make_certificates() const
    {
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        QFile ext(path("server.ext"));
        if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.1\n") < 0)
            return false;
        ext.close();
        for (const char *ca : {"ca", "other_ca"}) {
            if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                         + QStringList{QStringLiteral("-keyout"), QStringLiteral("%1.key").arg(ca), QStringLiteral("-out"),
                                       QStringLiteral("%1.crt").arg(ca), QStringLiteral("-days"), QStringLiteral("2"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(ca)}))
                return false;
        }
        return openssl(QStringList{QStringLiteral("req")} + ec
                       + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                     QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=broker")})
               && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                           QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                           QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                           QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                           QStringLiteral("server.crt")});
    }

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
};

struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// Subscribes to everything under the prefix; libmosquitto's own thread
// receives, so the test's event loop is the publisher's alone.
class Subscriber {
public:
    Subscriber(int port, const QString &prefix) : filter_((prefix + QStringLiteral("/#")).toUtf8())
    {
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Subscriber *>(self)->subscribed_.storeRelease(1);
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
            auto *s = static_cast<Subscriber *>(self);
            QMutexLocker lock(&s->mutex_);
            s->messages_.append({QString::fromUtf8(msg->topic),
                                 QByteArray(static_cast<const char *>(msg->payload), msg->payloadlen), msg->retain});
        });
        connected_ = mosquitto_connect(m_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
                     && mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    }

    ~Subscriber()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }

    bool ready() const
    {
        return connected_ && QTest::qWaitFor([&] { return subscribed_.loadAcquire() == 1; }, mqtt_wait_ms);
    }

    QList<Message> on(const QString &topic) const
    {
        QMutexLocker lock(&mutex_);
        QList<Message> out;
        for (const Message &m : messages_) {
            if (m.topic == topic)
                out.append(m);
        }
        return out;
    }

    QByteArrayList payloads(const QString &topic) const
    {
        QByteArrayList out;
        for (const Message &m : on(topic))
            out.append(m.payload);
        return out;
    }

    bool wait_for(const QString &topic, int count) const
    {
        return QTest::qWaitFor([&] { return on(topic).size() >= count; }, mqtt_wait_ms);
    }

private:
    QByteArray filter_;
    mosquitto *m_ = nullptr;
    bool connected_ = false;
    QAtomicInt subscribed_;
    mutable QMutex mutex_;
    QList<Message> messages_;
};
