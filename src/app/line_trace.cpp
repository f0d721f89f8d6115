#include "line_trace.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcLine, "kestrune.line", QtWarningMsg)

LineTrace::LineTrace() { clock_.start(); }

LineTrace::~LineTrace()
{
    if (owns_out_)
        std::fclose(out_);
}

bool LineTrace::open(const QString &path, QString *error)
{
    if (path.isEmpty()) {
        out_ = stderr;
        return true;
    }
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "a");
    if (!file) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    out_ = file;
    owns_out_ = true;
    // Several runs may share one file; their times count from their own start.
    note(QStringLiteral("trace started %1").arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)));
    return true;
}

bool LineTrace::active() const { return out_ || lcLine().isDebugEnabled(); }

void LineTrace::sent(const char *kind, const QByteArray &frame, const char *not_sent)
{
    std::string line = std::string("tx ") + kind + ' '
                       + modbus::hex_bytes(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                                           static_cast<std::size_t>(frame.size()));
    if (not_sent)
        line += std::string(" (not sent: ") + not_sent + ')';
    write_line(line);
}

void LineTrace::received(const QByteArray &bytes)
{
    write_line("rx " + modbus::hex_bytes(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
}

void LineTrace::frame_verdict(const modbus::FrameReport &report) { write_line(modbus::describe(report)); }

void LineTrace::note(const QString &text) { write_line(text.toStdString()); }

void LineTrace::write_line(const std::string &event)
{
    const std::string line = modbus::trace_line(clock_.elapsed(), event);
    if (out_) {
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
        // Read live (tail -f) and kept up to the last event if the tool dies.
        std::fflush(out_);
    }
    qCDebug(lcLine, "%s", line.c_str());
}
