#pragma once

#include "answer.h"
#include "recording.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <vector>

// Hands a recording's answers on, as a drive session hands on the line's,
// at the pace they were recorded, or `speed` times faster. Where the drive fell silent in the run (a gap of more than
// three and a half read cycles, the cycle taken as the shortest of the last
// eight gaps), it says so when the live window would have.
class RecordingPlayer : public QObject
{
    Q_OBJECT
public:
    // A recording appended to across days has gaps of hours; a replay waits
    // no longer than this for its next answer.
    static constexpr std::int64_t longest_wait_ms = 10000;

    struct Event {
        std::int64_t at_ms; // into the replay, at speed 1
        int answer;         // index into the recording's answers; -1: the drive falls silent
        bool operator==(const Event &o) const { return at_ms == o.at_ms && answer == o.answer; }
    };
    static std::vector<Event> schedule(const Recording &recording);

    RecordingPlayer(const Recording &recording, double speed, QObject *parent = nullptr);
    void start();
    // False for registers too short to decode, which are not shown.
    static bool answer_of(const RecordedAnswer &recorded, Answer &answer);
    bool done() const { return next_ >= events_.size(); }
    std::size_t played() const { return played_; }

signals:
    void answer(const Answer &answer);
    void driveSilent();
    void ended();

private:
    void due();

    const Recording &recording_;
    double speed_;
    std::vector<Event> events_;
    std::size_t next_ = 0;
    std::size_t played_ = 0;
    QElapsedTimer clock_;
    QTimer timer_;
};
