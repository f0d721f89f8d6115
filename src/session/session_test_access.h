#pragma once

#include "drive_session.h"

// The one way into a drive session's insides, and only for tests: the few
// inner values a test sets or checks directly where going through the line
// would test something else.
class SessionTestAccess
{
public:
    explicit SessionTestAccess(DriveSession &session) : s_(session) {}

    void set_status_code(std::int16_t status) { s_.status_code_ = status; }

private:
    DriveSession &s_;
};
