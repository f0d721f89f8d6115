#include "transaction.h"

#include "pdu.h"

#include <algorithm>

const QString &Transaction::write_unanswered_text()
{
    static const QString text =
        QStringLiteral("No answer from the drive to this write; it may not have been carried out");
    return text;
}

void Transaction::start(Line line)
{
    line_ = line;
    answer_wait_.start(line == Line::modbus_tcp     ? AnswerWait::Pairing::by_transaction
                       : line == Line::rtu_over_tcp ? AnswerWait::Pairing::in_order
                                                    : AnswerWait::Pairing::every_tick);
    silent_polls_ = 0;
}

Transaction::MaySend Transaction::may_send(int read_cycle_ms)
{
    const AnswerWait::Tick tick = answer_wait_.tick(read_cycle_ms);
    MaySend may{tick.send, tick.note, QString()};
    // A drive may take long to carry a write out, and only the write's own
    // answer says whether it was: behind a gateway, where the next request
    // would leave that answer to nobody, the write keeps the line as long as
    // any request may wait.
    if (tick.send && write_in_flight_ && network() && write_sent_.elapsed() < AnswerWait::give_up_ms) {
        if (!tick.note.isEmpty())
            may.write_note = QStringLiteral("nothing sent: the write, %1 ms ago, waits for its answer up to %2 ms")
                                 .arg(write_sent_.elapsed())
                                 .arg(AnswerWait::give_up_ms);
        may.send = false;
    }
    return may;
}

// Each poll gets a whole read cycle to be answered.
Transaction::Poll Transaction::poll_due()
{
    if (silent_polls_ < silent_limit) {
        ++silent_polls_;
        return Poll::answering;
    }
    const bool turned = silent_polls_ == silent_limit;
    silent_polls_ = silent_limit + 1;
    return turned ? Poll::turned_silent : Poll::silent;
}

void Transaction::sent(int read_cycle_ms) { answer_wait_.sent(read_cycle_ms); }

AnswerWait::Answer Transaction::paired(const modbus::FrameReport &report)
{
    using V = modbus::FrameVerdict;
    switch (report.verdict) {
    case V::decoded:
    case V::too_short:
    case V::crc_mismatch:
    case V::exception_reply:
    case V::write_acknowledged:
    case V::write_unmatched:
        return answer_wait_.answered();
    case V::incomplete:
    case V::noise:
    case V::other_address:
    case V::other_function:
        answer_wait_.garbled();
        return {};
    default:
        return {};
    }
}

// A write the drive refused or left unanswered is marked. An answer that
// comes late is still the write's own (a gateway sends one request at a
// time): what it says is shown, and that it was late.
std::optional<Transaction::WriteOutcome> Transaction::write_outcome(const modbus::FrameReport &report, bool late)
{
    if (!write_in_flight_)
        return std::nullopt;
    const QString late_text = late ? QStringLiteral(", %1 ms after it was sent").arg(write_sent_.elapsed()) : QString();
    WriteOutcome outcome;
    switch (report.verdict) {
    case modbus::FrameVerdict::exception_reply: {
        if (modbus::refused_function(report.function) != *write_in_flight_)
            return std::nullopt;
        const char *meaning = modbus::exception_meaning(report.exception_code);
        outcome.mark = QStringLiteral("The drive refused the write: %1 (exception %2)%3")
                           .arg(meaning ? QString::fromLatin1(meaning) : QStringLiteral("a code Modbus does not define"))
                           .arg(QString::number(report.exception_code, 16).rightJustified(2, QLatin1Char('0')).toUpper())
                           .arg(late ? QStringLiteral("; answered late") + late_text : QString());
        break;
    }
    case modbus::FrameVerdict::write_unanswered:
        if (late)
            return std::nullopt;
        outcome.mark = write_unanswered_text();
        break;
    case modbus::FrameVerdict::write_acknowledged:
        // Carried out: no refusal to colour, but a late one says so.
        outcome.mark = late ? QStringLiteral("The drive acknowledged the write late") + late_text : QString();
        outcome.refused = false;
        break;
    default:
        return std::nullopt;
    }
    if (late)
        outcome.note = QStringLiteral("the late answer is the write's: its outcome is marked on the data box");
    write_in_flight_.reset();
    return outcome;
}

bool Transaction::write_overdue(int read_cycle_ms) const
{
    return write_in_flight_ && network()
           && write_sent_.elapsed() > std::max<qint64>(read_cycle_ms, answer_wait_.fresh_ms());
}
