#pragma once

#include <QByteArray>
#include <QCommandLineOption>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

// The faults of a real line, played on the answers going to the tool. All
// rates are chances per answer (per byte for noise) from 0 to 1; 0 is off.
struct LineFaultSettings
{
    double noiseRate = 0.0;        // each answer byte replaced by another value
    double badCrcRate = 0.0;       // one CRC byte of the answer altered
    double dropRate = 0.0;         // no answer at all
    double otherAddressRate = 0.0; // a valid answer, but from another address
    double exceptionRate = 0.0;    // an exception reply instead of the answer
    double junkRate = 0.0;         // random bytes follow the answer on the wire
    int junkBytes = 256;           // how many
    std::chrono::milliseconds turnaround{0}; // extra delay before an answer starts
    std::chrono::milliseconds turnaroundJitter{0}; // and up to this much more, drawn per answer (MIN-MAX)
    std::chrono::milliseconds burst{0};      // bytes reach the tool in bursts this far apart
    std::chrono::milliseconds chunks{0};     // or in chunks with random gaps of up to this
    double stallSeconds = 0.0;     // the line stops reading the tool's requests
    double unplugSeconds = 0.0;    // the link is removed and the tool's end hangs up
    double faultAtSeconds = 2.0;   // when the stall or unplug first happens
    double faultEverySeconds = 0.0; // and again this often; 0 for once
    bool queued = false;           // the requests piled up in a stall are answered back to back
    std::uint64_t seed = 1;
    QString answerLog;             // file for one line per answer, empty for none

    bool changesAnswers() const
    {
        return noiseRate > 0 || badCrcRate > 0 || dropRate > 0 || otherAddressRate > 0 || exceptionRate > 0
               || junkRate > 0;
    }
};

class QCommandLineParser;

// The command-line options that set the faults, and reading them back;
// false with a message for a value out of range.
QList<QCommandLineOption> lineFaultOptions();
bool readLineFaultOptions(const QCommandLineParser &parser, LineFaultSettings *settings, QString *error);

// Decides, from one seeded generator, what happens to each answer, and writes
// the answer log. Called from the relay thread and, for events, from the
// main thread.
class LineFaults
{
public:
    explicit LineFaults(const LineFaultSettings &settings);
    ~LineFaults();

    LineFaults(const LineFaults &) = delete;
    LineFaults &operator=(const LineFaults &) = delete;

    bool openLog(QString *error);
    const LineFaultSettings &settings() const { return m_settings; }

    // The bytes that go on the wire for one answer from the server, empty
    // when it is dropped; logs them with what was done to them. `drive`
    // names the drive that made it when several share the line, so that its
    // log line says which; 0 for the only one, whose lines stay as they were.
    QByteArray shape(const QByteArray &answer, int drive = 0);

    // The gap before the next chunk of answer bytes goes to the tool, 1 ms
    // to the --chunks bound, from a generator of its own: chunking then
    // leaves the faults drawn for each answer as they were.
    std::chrono::nanoseconds chunkGap();
    // The turnaround of the next answer: --turnaround, or for a range one
    // drawn evenly from it, also from a generator of its own.
    std::chrono::nanoseconds turnaround();

    // Stall and unplug edges, so the log shows when recovery could begin.
    void logEvent(const char *what);

    // The line trace in the tool's own format: requests received, answers
    // sent with what was done to them, and events. Off until given a stream.
    void traceTo(std::FILE *out) { m_trace = out; }
    void traceRequest(const QByteArray &request);
    void traceDiscarded(const QByteArray &partialRequest);

private:
    bool chance(double rate);
    quint8 otherValue(quint8 value);
    void logLine(const char *tag, const QByteArray &bytes, int drive = 0);
    void traceLine(const std::string &event);

    LineFaultSettings m_settings;
    std::mt19937_64 m_random;
    std::mt19937_64 m_chunkRandom;
    std::mt19937_64 m_turnaroundRandom;
    std::FILE *m_log = nullptr;
    std::FILE *m_trace = nullptr;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::mutex m_logLock;
};
