#pragma once

#include <QDateTime>

#include <cstddef>

// The time now, with the offset of the local zone at that moment. Qt asks the
// C library for the zone at every local time, and glibc then looks up the
// zone file each time, once or twice for every answer; here the zone is
// looked up once a minute, so that one changed while the tool runs is taken
// up, and each answer only converts.
QDateTime local_now();

// `fixed` in its own offset as "yyyy-MM-dd HH:mm:ss.zzz", with `separator`
// between the date and the time, into `out`; returns the length. Written
// field by field, as a recording's row and a published message are made for
// every answer and Qt's formatter parses its pattern each time; a year Qt
// writes with a sign or fewer digits is left to Qt.
constexpr std::size_t time_text_size = 48;
std::size_t time_text(const QDateTime &fixed, char separator, char (&out)[time_text_size]);
