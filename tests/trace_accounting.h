#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Reads a line trace back: the bytes its "rx" lines read, and the bytes its
// verdicts cover, which must be the same when every byte has its verdict.
struct TraceAccounting {
    long bytes_read = 0;
    long bytes_judged = 0;
    int verdicts = 0;

    // `events`: trace lines without their timestamps.
    explicit TraceAccounting(const QStringList &events)
    {
        static const QRegularExpression covered(QStringLiteral("(\\d+)(?: of \\d+)? bytes?(?: that begin no frame| ignored)?$"));
        for (const QString &event : events) {
            if (event.startsWith(QLatin1String("rx "))) {
                bytes_read += (event.size() - 2) / 3;
                continue;
            }
            if (!event.startsWith(QLatin1String("frame ")) && !event.startsWith(QLatin1String("line noise:")))
                continue;
            ++verdicts;
            const auto match = covered.match(event);
            if (match.hasMatch())
                bytes_judged += match.captured(1).toLong();
        }
    }
};

// A trace file's lines without their timestamps; none where it does not open.
inline QStringList trace_events(const QString &path)
{
    QFile file(path);
    QStringList events;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.size() > 13)
                events << QString::fromUtf8(line.mid(13));
    return events;
}
