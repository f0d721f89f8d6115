#pragma once

#include <QString>

// Where decoded answers go: a broker and the topic prefix under which each
// drive's messages are published.
struct PublishTarget {
    bool tls = false;
    QString host;
    int port = 0;
    QString prefix;
};

// Parses mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX. On a bad
// URL returns false and says why in one line.
bool parse_publish_target(const QString &url, PublishTarget *target, QString *error);

// The broker as a person names it in a message: host:port, [v6]:port.
QString broker_text(const PublishTarget &target);

struct PublishCredentials {
    QString user;
    QString password;
    bool empty() const { return user.isEmpty(); }
};

// The login, never from the command line where every process could read it:
// from a file when one is named (first line the user, second the password),
// otherwise from KESTRUNE_MQTT_USER and KESTRUNE_MQTT_PASSWORD. A file that
// others may read is used, with a warning. False, with the reason, when the
// file cannot be read or names no user.
bool load_publish_credentials(const QString &file, PublishCredentials *credentials, QString *error,
                              QString *warning);
