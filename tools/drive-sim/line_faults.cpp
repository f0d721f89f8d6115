#include "line_faults.h"

#include "line_format.h"
#include "rtu_frame.h"

#include <QCommandLineParser>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr quint8 kExceptionBit = 0x80;
// "Server device failure": what a drive busy with something else reports.
constexpr quint8 kExceptionCode = 0x04;
// The shortest gap between chunks; shorter ones a reader could not tell apart.
constexpr std::chrono::microseconds kShortestChunkGap{1000};

// A chance as 0..1 or as a percentage ("1%").
bool parseRate(QString text, double *rate)
{
    text = text.trimmed();
    double scale = 1.0;
    if (text.endsWith(QLatin1Char('%'))) {
        text.chop(1);
        scale = 0.01;
    }
    bool ok = false;
    const double value = text.toDouble(&ok) * scale;
    if (!ok || !(value >= 0.0 && value <= 1.0))
        return false;
    *rate = value;
    return true;
}

bool parseSeconds(const QString &text, double *seconds)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !(value >= 0.0 && value <= 86400.0))
        return false;
    *seconds = value;
    return true;
}

bool parseMilliseconds(const QString &text, std::chrono::milliseconds *ms)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > 60000)
        return false;
    *ms = std::chrono::milliseconds(value);
    return true;
}

const QString kNoise = QStringLiteral("noise");
const QString kBadCrc = QStringLiteral("bad-crc");
const QString kNoAnswer = QStringLiteral("no-answer");
const QString kOtherAddress = QStringLiteral("other-address");
const QString kException = QStringLiteral("exception");
const QString kJunk = QStringLiteral("junk");
const QString kJunkBytes = QStringLiteral("junk-bytes");
const QString kTurnaround = QStringLiteral("turnaround");
const QString kBurst = QStringLiteral("burst");
const QString kChunks = QStringLiteral("chunks");
const QString kQueued = QStringLiteral("queued");
const QString kStall = QStringLiteral("stall");
const QString kUnplug = QStringLiteral("unplug");
const QString kFaultAt = QStringLiteral("fault-at");
const QString kFaultEvery = QStringLiteral("fault-every");
const QString kSeed = QStringLiteral("seed");
const QString kAnswerLog = QStringLiteral("answer-log");

} // namespace

QList<QCommandLineOption> lineFaultOptions()
{
    const QString rate = QStringLiteral("rate");
    return {
        {kNoise, QStringLiteral("Replace each answer byte by another value with chance <rate> (0..1 or 0..100%)."), rate},
        {kBadCrc, QStringLiteral("Alter one CRC byte of an answer with chance <rate>."), rate},
        {kNoAnswer, QStringLiteral("Leave a request unanswered with chance <rate>."), rate},
        {kOtherAddress, QStringLiteral("Send an answer from the next address up with chance <rate>."), rate},
        {kException, QStringLiteral("Send an exception reply (code 4) instead with chance <rate>."), rate},
        {kJunk, QStringLiteral("Follow an answer with random bytes, with no pause, with chance <rate>."), rate},
        {kJunkBytes, QStringLiteral("How many random bytes --junk sends (default 256)."), QStringLiteral("n"),
         QStringLiteral("256")},
        {kTurnaround,
         QStringLiteral("Wait <ms> more before each answer starts; MIN-MAX draws each answer's wait afresh between "
                        "the two, as a drive whose turnaround varies."),
         QStringLiteral("ms")},
        {kBurst, QStringLiteral("Hand answer bytes to the tool only every <ms>, as a USB adapter's latency timer."),
         QStringLiteral("ms")},
        {kChunks,
         QStringLiteral("Hand answer bytes to the tool in chunks, with random gaps of 1 to <ms> between them, as a "
                        "network serial server."),
         QStringLiteral("ms")},
        {kStall, QStringLiteral("Stop reading the tool's requests for <s> seconds."), QStringLiteral("s")},
        {kQueued,
         QStringLiteral("After a stall, answer the requests that piled up back to back, as a drive with a request "
                        "queue.")},
        {kUnplug, QStringLiteral("Remove the link and hang up the tool's end for <s> seconds."), QStringLiteral("s")},
        {kFaultAt, QStringLiteral("Start the stall or unplug <s> seconds after serving begins (default 2)."),
         QStringLiteral("s"), QStringLiteral("2")},
        {kFaultEvery, QStringLiteral("Repeat the stall or unplug every <s> seconds."), QStringLiteral("s")},
        {kSeed, QStringLiteral("Seed for the chances and chunk gaps (default 1), for runs that repeat exactly."),
         QStringLiteral("n"), QStringLiteral("1")},
        {kAnswerLog, QStringLiteral("Write one line per answer to <file>: time, what was done, the bytes sent."),
         QStringLiteral("file")},
    };
}

bool readLineFaultOptions(const QCommandLineParser &parser, LineFaultSettings *settings, QString *error)
{
    const struct {
        const QString &name;
        double *rate;
    } rates[] = {
        {kNoise, &settings->noiseRate},
        {kBadCrc, &settings->badCrcRate},
        {kNoAnswer, &settings->dropRate},
        {kOtherAddress, &settings->otherAddressRate},
        {kException, &settings->exceptionRate},
        {kJunk, &settings->junkRate},
    };
    for (const auto &r : rates) {
        if (parser.isSet(r.name) && !parseRate(parser.value(r.name), r.rate)) {
            *error = QStringLiteral("--%1 must be a chance from 0 to 1, or 0%..100%").arg(r.name);
            return false;
        }
    }
    const struct {
        const QString &name;
        std::chrono::milliseconds *ms;
    } delays[] = {{kBurst, &settings->burst}, {kChunks, &settings->chunks}};
    if (parser.isSet(kTurnaround)) {
        const QStringList range = parser.value(kTurnaround).split(QLatin1Char('-'));
        std::chrono::milliseconds most{0};
        if (range.size() > 2 || !parseMilliseconds(range.first(), &settings->turnaround)
            || (range.size() == 2 && (!parseMilliseconds(range.last(), &most) || most < settings->turnaround))) {
            *error = QStringLiteral("--turnaround must be a whole number of milliseconds, 0..60000, or a range "
                                    "MIN-MAX of two");
            return false;
        }
        if (range.size() == 2)
            settings->turnaroundJitter = most - settings->turnaround;
    }
    for (const auto &d : delays) {
        if (parser.isSet(d.name) && !parseMilliseconds(parser.value(d.name), d.ms)) {
            *error = QStringLiteral("--%1 must be a whole number of milliseconds, 0..60000").arg(d.name);
            return false;
        }
    }
    const struct {
        const QString &name;
        double *seconds;
    } times[] = {
        {kStall, &settings->stallSeconds},
        {kUnplug, &settings->unplugSeconds},
        {kFaultAt, &settings->faultAtSeconds},
        {kFaultEvery, &settings->faultEverySeconds},
    };
    for (const auto &t : times) {
        if (parser.isSet(t.name) && !parseSeconds(parser.value(t.name), t.seconds)) {
            *error = QStringLiteral("--%1 must be a number of seconds, 0..86400").arg(t.name);
            return false;
        }
    }
    if (settings->faultEverySeconds > 0
        && settings->faultEverySeconds <= settings->stallSeconds + settings->unplugSeconds) {
        *error = QStringLiteral("--fault-every must be longer than the stall and the unplug together");
        return false;
    }
    if (settings->burst.count() > 0 && settings->chunks.count() > 0) {
        *error = QStringLiteral("--burst and --chunks both say how bytes reach the tool; give one");
        return false;
    }
    settings->queued = parser.isSet(kQueued);
    if (settings->queued && settings->stallSeconds <= 0) {
        *error = QStringLiteral("--queued needs a --stall for requests to pile up in");
        return false;
    }
    bool ok = false;
    settings->junkBytes = parser.value(kJunkBytes).toInt(&ok);
    if (!ok || settings->junkBytes < 1 || settings->junkBytes > 65536) {
        *error = QStringLiteral("--junk-bytes must be a number from 1 to 65536");
        return false;
    }
    settings->seed = parser.value(kSeed).toULongLong(&ok);
    if (!ok) {
        *error = QStringLiteral("--seed must be a whole number of 0 or more");
        return false;
    }
    settings->answerLog = parser.value(kAnswerLog);
    return true;
}

LineFaults::LineFaults(const LineFaultSettings &settings)
    : m_settings(settings)
    , m_random(settings.seed)
    // Another stream from the same seed (the constant is the golden ratio's bits).
    , m_chunkRandom(settings.seed ^ 0x9E3779B97F4A7C15ULL)
    , m_turnaroundRandom(settings.seed ^ 0xC2B2AE3D27D4EB4FULL)
{
}

LineFaults::~LineFaults()
{
    if (m_log)
        std::fclose(m_log);
}

bool LineFaults::openLog(QString *error)
{
    if (m_settings.answerLog.isEmpty())
        return true;
    m_log = std::fopen(QFile::encodeName(m_settings.answerLog).constData(), "we");
    if (!m_log) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_settings.answerLog, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A soak reads the log while the simulator runs, and a killed run keeps
    // every line up to its end.
    std::setvbuf(m_log, nullptr, _IOLBF, 0);
    return true;
}

bool LineFaults::chance(double rate)
{
    if (rate <= 0.0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < rate;
}

quint8 LineFaults::otherValue(quint8 value)
{
    return quint8(value ^ std::uniform_int_distribution<int>(1, 255)(m_random));
}

namespace {
std::string hexOf(const QByteArray &bytes)
{
    return line_format::hex_bytes(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
}
} // namespace

QByteArray LineFaults::shape(const QByteArray &answer, int drive)
{
    if (answer.size() < 4 || !m_settings.changesAnswers()) {
        logLine("ok", answer, drive);
        return answer;
    }
    if (chance(m_settings.dropRate)) {
        logLine("dropped", answer, drive);
        if (m_trace)
            traceLine("no answer (dropped): " + hexOf(answer));
        return {};
    }

    QByteArray out = answer;
    QByteArray tags;
    const auto tag = [&tags](const char *name) {
        if (!tags.isEmpty())
            tags += ',';
        tags += name;
    };
    if (chance(m_settings.exceptionRate)) {
        out = rtu::withCrc(QByteArray{out.constData(), 1} + char(quint8(out.at(1)) | kExceptionBit) + char(kExceptionCode));
        tag("exception");
    }
    if (chance(m_settings.otherAddressRate)) {
        const quint8 own = quint8(out.at(0));
        out = rtu::withCrc(char(own == 255 ? 1 : own + 1) + out.mid(1, out.size() - 3));
        tag("other-address");
    }
    if (chance(m_settings.badCrcRate)) {
        const int at = out.size() - 1 - int(m_random() & 1);
        out[at] = char(otherValue(quint8(out.at(at))));
        tag("crc");
    }
    if (m_settings.noiseRate > 0) {
        bool hit = false;
        for (int i = 0; i < out.size(); ++i) {
            if (chance(m_settings.noiseRate)) {
                out[i] = char(otherValue(quint8(out.at(i))));
                hit = true;
            }
        }
        if (hit)
            tag("noise");
    }
    logLine(tags.isEmpty() ? "ok" : tags.constData(), out, drive);
    if (m_trace)
        traceLine("tx answer " + hexOf(out) + (tags.isEmpty() ? std::string() : " (" + tags.toStdString() + ")"));
    if (chance(m_settings.junkRate)) {
        QByteArray junk(m_settings.junkBytes, Qt::Uninitialized);
        for (char &c : junk)
            c = char(std::uniform_int_distribution<int>(0, 255)(m_random));
        logLine("junk", junk);
        if (m_trace)
            traceLine("tx junk " + hexOf(junk));
        out += junk;
    }
    return out;
}

std::chrono::nanoseconds LineFaults::chunkGap()
{
    const std::chrono::microseconds bound = m_settings.chunks;
    return std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(kShortestChunkGap.count(), bound.count())(m_chunkRandom));
}

std::chrono::nanoseconds LineFaults::turnaround()
{
    const std::chrono::microseconds jitter = m_settings.turnaroundJitter;
    if (jitter.count() == 0)
        return m_settings.turnaround;
    return m_settings.turnaround
           + std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, jitter.count())(m_turnaroundRandom));
}

void LineFaults::logEvent(const char *what)
{
    logLine("event", QByteArray(what));
    if (m_trace)
        traceLine(what);
}

void LineFaults::traceRequest(const QByteArray &request)
{
    if (m_trace)
        traceLine("rx " + hexOf(request));
}

void LineFaults::traceDiscarded(const QByteArray &partialRequest)
{
    if (m_trace)
        traceLine("rx discarded after silence inside a request: " + hexOf(partialRequest));
}

void LineFaults::traceLine(const std::string &event)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    const std::string line = line_format::trace_line(ms.count(), event);
    std::lock_guard<std::mutex> lock(m_logLock);
    std::fprintf(m_trace, "%s\n", line.c_str());
    std::fflush(m_trace);
}

void LineFaults::logLine(const char *tag, const QByteArray &bytes, int drive)
{
    if (!m_log)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool isEvent = std::strcmp(tag, "event") == 0;
    const QByteArray text = isEvent ? bytes : bytes.toHex();
    std::lock_guard<std::mutex> lock(m_logLock);
    if (drive > 0)
        std::fprintf(m_log, "%lld.%06ld %s %s drive=%d\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                     tag, text.constData(), drive);
    else
        std::fprintf(m_log, "%lld.%06ld %s %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, tag,
                     text.constData());
}
