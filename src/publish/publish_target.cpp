#include "publish_target.h"

#include <QFile>
#include <QFileDevice>
#include <QStringList>

namespace {

constexpr int mqtt_port = 1883;
constexpr int mqtts_port = 8883;
// Two lines of a login file; anything longer is not one.
constexpr qint64 credentials_file_limit = 4096;

bool fail(QString *error, const QString &why)
{
    *error = why;
    return false;
}

} // namespace

bool parse_publish_target(const QString &url, PublishTarget *target, QString *error)
{
    PublishTarget t;
    QString rest;
    if (url.startsWith(QLatin1String("mqtt://"))) {
        rest = url.mid(7);
        t.port = mqtt_port;
    } else if (url.startsWith(QLatin1String("mqtts://"))) {
        rest = url.mid(8);
        t.tls = true;
        t.port = mqtts_port;
    } else {
        return fail(error, QStringLiteral("%1: not an mqtt:// or mqtts:// URL").arg(url));
    }
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return fail(error, QStringLiteral("%1: no topic prefix after the broker (mqtt://HOST[:PORT]/PREFIX)").arg(url));
    const QString authority = rest.left(slash);
    t.prefix = rest.mid(slash + 1);
    if (authority.contains(QLatin1Char('@')))
        return fail(error, QStringLiteral("%1: a login does not belong in the URL; use KESTRUNE_MQTT_USER and "
                                          "KESTRUNE_MQTT_PASSWORD or a login file").arg(url));

    QString port_text;
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(error, QStringLiteral("%1: the IPv6 address has no closing ]").arg(url));
        t.host = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return fail(error, QStringLiteral("%1: unexpected text after the IPv6 address").arg(url));
            port_text = after.mid(1);
            if (port_text.isEmpty())
                return fail(error, QStringLiteral("%1: empty port").arg(url));
        }
        if (!t.host.contains(QLatin1Char(':')))
            return fail(error, QStringLiteral("%1: [%2] is not an IPv6 address").arg(url, t.host));
    } else {
        const int colon = authority.indexOf(QLatin1Char(':'));
        t.host = colon < 0 ? authority : authority.left(colon);
        if (colon >= 0) {
            port_text = authority.mid(colon + 1);
            if (port_text.isEmpty())
                return fail(error, QStringLiteral("%1: empty port").arg(url));
            if (port_text.contains(QLatin1Char(':')))
                return fail(error, QStringLiteral("%1: an IPv6 address goes in brackets, as [::1]").arg(url));
        }
    }
    if (t.host.isEmpty())
        return fail(error, QStringLiteral("%1: no broker host").arg(url));
    if (!port_text.isEmpty()) {
        bool ok = false;
        const int port = port_text.toInt(&ok);
        // toInt takes a sign and spaces; a port is digits only.
        bool digits = true;
        for (const QChar c : port_text)
            digits = digits && c.isDigit() && c.unicode() < 128;
        if (!ok || !digits || port < 1 || port > 65535)
            return fail(error, QStringLiteral("%1: port %2 is not a number from 1 to 65535").arg(url, port_text));
        t.port = port;
    }

    if (t.prefix.isEmpty())
        return fail(error, QStringLiteral("%1: no topic prefix after the broker (mqtt://HOST[:PORT]/PREFIX)").arg(url));
    // Wildcards subscribe; a topic that is published to may not hold them.
    if (t.prefix.contains(QLatin1Char('+')) || t.prefix.contains(QLatin1Char('#')))
        return fail(error, QStringLiteral("%1: the topic prefix may not hold + or #").arg(url));
    // An empty level is a valid topic that no one subscribing by name expects.
    if (t.prefix.split(QLatin1Char('/')).contains(QString()))
        return fail(error, QStringLiteral("%1: the topic prefix has an empty level (a leading, trailing or "
                                          "doubled /)").arg(url));
    if (t.prefix.contains(QChar(0)))
        return fail(error, QStringLiteral("%1: the topic prefix holds a NUL character").arg(url));
    *target = t;
    return true;
}

QString broker_text(const PublishTarget &target)
{
    const QString host = target.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(target.host) : target.host;
    return QStringLiteral("%1:%2").arg(host).arg(target.port);
}

bool load_publish_credentials(const QString &file, PublishCredentials *credentials, QString *error,
                              QString *warning)
{
    warning->clear();
    if (file.isEmpty()) {
        credentials->user = qEnvironmentVariable("KESTRUNE_MQTT_USER");
        credentials->password = qEnvironmentVariable("KESTRUNE_MQTT_PASSWORD");
        if (credentials->user.isEmpty() && !credentials->password.isEmpty())
            return fail(error, QStringLiteral("KESTRUNE_MQTT_PASSWORD is set without KESTRUNE_MQTT_USER"));
        return true;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("login file %1: %2").arg(file, in.errorString()));
    const QByteArray bytes = in.read(credentials_file_limit + 1);
    if (bytes.size() > credentials_file_limit)
        return fail(error, QStringLiteral("login file %1: longer than a user and a password").arg(file));
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    if (lines.value(0).isEmpty())
        return fail(error, QStringLiteral("login file %1: the first line, the user, is empty").arg(file));
    credentials->user = lines.value(0);
    credentials->password = lines.value(1);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (in.permissions() & others)
        *warning = QStringLiteral("login file %1 may be read by other users (chmod 600 it)").arg(file);
    return true;
}
