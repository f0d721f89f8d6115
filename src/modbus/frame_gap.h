#pragma once

#include <algorithm>
#include <cmath>

namespace modbus {

// Modbus RTU keeps frames apart by this many characters of silence.
constexpr double frame_gap_chars = 3.5;

// The milliseconds until a two-wire line is free for the next frame: the
// reply still awaited, or the gap since the line's last bytes
// (`bytes_seen`: there were any), whichever ends later; rounded up.
inline int line_free_in_ms(double reply_awaited_ms, double since_bytes_ms, double char_ms, bool bytes_seen)
{
    double wait = reply_awaited_ms;
    if (bytes_seen)
        wait = std::max(wait, frame_gap_chars * char_ms - since_bytes_ms);
    return wait > 0 ? int(std::ceil(wait)) : 0;
}

} // namespace modbus
