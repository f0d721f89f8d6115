#pragma once

#include "answer.h"

#include <QByteArray>
#include <QString>

// The topics of one prefix: each drive's state and whether it answers, and
// whether the tool itself is connected (the connection's last will).
QString state_topic(const QString &prefix, int address);
QString drive_online_topic(const QString &prefix, int address);
QString tool_online_topic(const QString &prefix);
QByteArray state_topic_utf8(const QString &prefix, int address);

// One answer as JSON: its time, the address, each value as the window shows
// it with its caption and unit, the status and warning texts, and the raw
// registers. The texts come from the caller, who owns the text tables.
QByteArray answer_message(const Answer &answer, const QString &status_text, const QString &warning_text);
// The same with the texts in UTF-8 already, for a caller that keeps them.
QByteArray answer_message(const Answer &answer, const QByteArray &status_utf8, const QByteArray &warning_utf8);
