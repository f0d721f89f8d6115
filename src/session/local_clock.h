#pragma once

#include <QDateTime>

// The time now, with the offset of the local zone at that moment. Qt asks the
// C library for the zone at every local time, and glibc then looks up the
// zone file each time, once or twice for every answer; here the zone is
// looked up once a minute, so that one changed while the tool runs is taken
// up, and each answer only converts.
QDateTime local_now();
