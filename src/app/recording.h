#pragma once

#include "answer_recorder.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// One row of a recording, as far as a replay needs it: when, and the answer's
// raw registers, which go through the decoder again.
struct RecordedAnswer {
    int line = 0;
    std::int64_t time_ms = 0;      // since the epoch, UTC
    int utc_offset_s = 0;
    std::optional<double> seconds; // since its recording began; not in the older columns
    std::uint8_t address = 0;
    std::vector<std::int32_t> registers;
};

// A file written by --record, in either column set. Its header and the shape
// of every row are checked before anything is shown: a file that is not a
// recording is refused with the line that is wrong. A row whose address or
// registers are not what an answer carries is skipped, and counted. It is
// read from a file, a FIFO or a pipe (`<(zcat run.csv.gz)`) alike, to its end;
// one that holds no answer at all is refused, never played as nothing.
struct Recording {
    QString path;
    AnswerRecorder::Columns columns = AnswerRecorder::Columns::current;
    std::vector<RecordedAnswer> answers;
    int skipped = 0;
    int first_skipped_line = 0;

    // False with "line N: why" (or why the file cannot be read) in `error`.
    bool read(const QString &file, QString *error);
    // Told every progress_ms while a long file is read, from the first
    // progress_ms on: the bytes read, the file's size (-1 for a pipe) and
    // the rows so far.
    static constexpr int progress_ms = 250;
    std::function<void(qint64 read, qint64 size, int rows)> progress;
};
