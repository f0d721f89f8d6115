#include "recording_player.h"

#include "silence.h"

// A recorded answer as the line's own would come: decoded, at the time it came.
bool RecordingPlayer::answer_of(const RecordedAnswer &recorded, Answer &answer)
{
    if (!modbus::decode_registers(recorded.registers, answer.drive))
        return false;
    answer.at = QDateTime::fromMSecsSinceEpoch(recorded.time_ms, Qt::OffsetFromUTC, recorded.utc_offset_s);
    answer.address = recorded.address;
    answer.registers = recorded.registers;
    answer.status_code = modbus::status_code_for(recorded.registers[modbus::reg_status]);
    answer.byte_count = std::int32_t(recorded.registers.size() * 2);
    return true;
}

#include <algorithm>
#include <cmath>

std::vector<RecordingPlayer::Event> RecordingPlayer::schedule(const Recording &recording)
{
    std::vector<Event> events;
    const auto &answers = recording.answers;
    std::vector<std::int64_t> gaps;
    std::int64_t at = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) {
            const RecordedAnswer &a = answers[i - 1], &b = answers[i];
            // The seconds come from a steady clock and start again with each
            // run appended to a file; the time of day bridges the runs.
            std::int64_t gap = (a.seconds && b.seconds && *b.seconds >= *a.seconds)
                                   ? std::llround((*b.seconds - *a.seconds) * 1000)
                                   : b.time_ms - a.time_ms;
            gap = std::clamp<std::int64_t>(gap, 0, longest_wait_ms);
            std::int64_t cycle = 0;
            for (std::size_t k = gaps.size() > 8 ? gaps.size() - 8 : 0; k < gaps.size(); ++k)
                if (gaps[k] > 0 && (cycle == 0 || gaps[k] < cycle))
                    cycle = gaps[k];
            // The live window greys its values at the poll that finds the drive silent.
            constexpr int half_cycles = modbus::silence::silent_after_half_cycles;
            if (cycle > 0 && gap * 2 > cycle * half_cycles)
                events.push_back({at + cycle * half_cycles / 2, -1});
            gaps.push_back(gap);
            at += gap;
        }
        events.push_back({at, int(i)});
    }
    return events;
}

RecordingPlayer::RecordingPlayer(const Recording &recording, double speed, QObject *parent)
    : QObject(parent), recording_(recording), speed_(speed), events_(schedule(recording))
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &RecordingPlayer::due);
}

void RecordingPlayer::start()
{
    clock_.start();
    due();
}

// Every event that is due goes out now, so a slow moment catches up rather
// than stretching the rest of the replay.
void RecordingPlayer::due()
{
    const double now = clock_.elapsed() * speed_;
    while (next_ < events_.size() && events_[next_].at_ms <= now) {
        const Event &event = events_[next_++];
        if (event.answer < 0) {
            emit driveSilent();
        } else {
            ++played_;
            Answer played;
            if (answer_of(recording_.answers[std::size_t(event.answer)], played))
                emit answer(played);
        }
    }
    if (done()) {
        emit ended();
        return;
    }
    timer_.start(int(std::ceil((events_[next_].at_ms - now) / speed_)));
}
