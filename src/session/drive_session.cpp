// The drive session's steps: opening and closing the port and opening it
// again after a loss, the read-cycle tick with its transmit step and address
// scan, the receive side, the request in flight and the frame held for a
// busy line.

#include "drive_session.h"

#include "local_clock.h"
#include "read_cycle.h"
#include "requests.h"

#include <QFileInfo>

#include <algorithm>

namespace {

const QString line_settings = QStringLiteral("19200,N,8,1 ");
constexpr std::int16_t status_wait = modbus::status_waiting;


const QString write_port_closed_text = QStringLiteral("Port closed; not sent");
const QString write_queue_full_text = QStringLiteral("The port's transmit queue is full; not sent");

} // namespace

DriveSession::DriveSession(QObject *parent)
    : QObject(parent),
      transmitter_([this](std::uint8_t byte) { frame_.append(static_cast<char>(byte)); }),
      receive_path_(port_, receiver_)
{
    receiver_.set_device_address(receiver_address(address_text_));
    read_reg_count_ = modbus::register_count;
    status_code_ = status_wait;
    chosen_cycle_ms_ = read_cycle_options[designed_read_cycle_option].ms;

    // The read cycle runs from creation.
    timer1_.setTimerType(Qt::PreciseTimer);
    timer1_.setInterval(design_read_cycle_ms);
    connect(&timer1_, &QTimer::timeout, this, &DriveSession::tick);
    timer1_.start();
    // The receive side runs when the line has what the receiver is due, and
    // when the line has been quiet too long inside a frame.
    connect(&receive_path_.byte_timer(), &QTimer::timeout, this, [this] { receive(true); });
    connect(&port_, &SerialPortControl::readable, this, [this] { receive(false); });
    connect(&port_, &SerialPortControl::connectionLost, this, [this] { transaction_.connection_lost(); });
    connect(&port_, &SerialPortControl::lineNote, this, &DriveSession::note);
    // Runs only while a lost port's device is away.
    reopen_timer_.setTimerType(Qt::CoarseTimer);
    connect(&reopen_timer_, &QTimer::timeout, this, &DriveSession::Reopen_lost_port);
    turn_timer_.setSingleShot(true);
    turn_timer_.setTimerType(Qt::PreciseTimer);
    connect(&turn_timer_, &QTimer::timeout, this, &DriveSession::Turn_timed_out);
    line_free_timer_.setSingleShot(true);
    line_free_timer_.setTimerType(Qt::PreciseTimer);
    connect(&line_free_timer_, &QTimer::timeout, this, [this] {
        arbiter_.waited();
        receive(false);
    });
}

DriveSession::~DriveSession() { end(); }

// Closing judges what the receiver still holds, so a trace ends with every
// byte it read accounted for. A frame still held goes unsaid: it was never
// sent, and whoever would show it may be gone already.
void DriveSession::end()
{
    held_frame_.reset();
    arbiter_.release();
    End_rounds(QStringLiteral("the tool is closing"));
    close();
}

// ---- the port -------------------------------------------------------------

void DriveSession::open(int port, OpenBy by)
{
    open_by_ = by;
    if (!port_.setCommPort(port) || !port_.setSettings(line_settings) || !port_.setInputMode(1)
        || !port_.setInputLen(1) || !port_.setRThreshold(0) || !port_.setSThreshold(0)) {
        Show_port_closed();
        return;
    }
    if (port_.PortOpen())
        return;
    if (!port_.setPortOpen(true)) {
        Note_open_result(port, by, false);
        Show_port_closed();
        return;
    }
    Note_open_result(port, by, true);
    transaction_.start(port_.lineKind() == LineKind::modbus_tcp     ? Transaction::Line::modbus_tcp
                       : port_.lineKind() == LineKind::rtu_over_tcp ? Transaction::Line::rtu_over_tcp
                                                                          : Transaction::Line::serial);
    QByteArray stale;
    const auto reports = receive_path_.opened(stale);
    if (!stale.isEmpty())
        emit bytesReceived(stale);
    Take_reports(reports);
    receive_path_.rearm();
    shown_open_ = true;
    setPolling(true);
    // At startup it already is.
    if (by != OpenBy::startup)
        status_code_ = status_wait;
    emit portOpened(port, opened_device_, by);
}

// The failure steps of an open, and the end of a close.
void DriveSession::Show_port_closed()
{
    End_rounds(QStringLiteral("the port closed"));
    Drop_held_frame();
    shown_open_ = false;
    setPolling(false);
    status_code_ = status_port_closed;
    emit portClosed();
    emit valuesStale();
}

void DriveSession::close()
{
    lost_port_ = 0;
    reopen_timer_.stop();
    if (!port_.PortOpen())
        return;
    port_.setPortOpen(false);
    Take_reports(receive_path_.closed());
    receive_path_.rearm();
    Show_port_closed();
}

void DriveSession::Note_open_result(int port, OpenBy by, bool opened)
{
    QString &failure = open_failure_[std::size_t(port - 1)];
    const QString failed_before = failure;
    failure.clear();
    const QString path = SerialPortControl::devicePathFor(port);
    if (opened) {
        opened_device_ = path;
        lost_port_ = 0;
        reopen_timer_.stop();
        emit note(QStringLiteral("port com%1 %2: %3")
                      .arg(port)
                      .arg(path, by != OpenBy::reopen ? QStringLiteral("opened")
                                 : port_.isNetwork()  ? QStringLiteral("reopened: the connection is back")
                                                      : QStringLiteral("reopened: the device is back")));
        return;
    }
    failure = port_.lastOpenFailure();
    // While the session waits for a device to come back it tries every
    // second; the same failure again is no news.
    if (!(by == OpenBy::reopen && failure == failed_before))
        emit note(QStringLiteral("port com%1 %2: open failed: %3").arg(port).arg(path, failure));
    emit openFailed(port, path, failure, by);
}

// A device that went away (an adapter pulled, a cable knocked) usually comes
// back at the same path; the operator did not close its port, so the
// session opens it again by itself.
void DriveSession::Wait_for_lost_port()
{
    lost_port_ = port_.CommPort();
    lost_device_ = opened_device_;
    reopen_timer_.start(Reopen_check_ms());
    emit portLost(lost_port_);
}

// A look costs a stat of the device. Looks come often enough that the first
// poll, at the read-cycle tick after the open, goes out within a second of
// the device's return (allowing for the coarse timer's 5 %), and no more often.
int DriveSession::Reopen_check_ms() const { return std::max(400, 900 - timer1_.interval()); }

QString DriveSession::lostPortText() const
{
    const QString reason = port_.lossReason();
    if (!reason.isEmpty())
        return tr("com%1: the connection to the gateway was lost (%2); it is opened again once the gateway is back")
            .arg(lost_port_)
            .arg(reason);
    return tr("com%1: the device went away; it is opened again once it is back").arg(lost_port_);
}

void DriveSession::Reopen_lost_port()
{
    if (!lost_port_ || port_.PortOpen()) {
        reopen_timer_.stop();
        return;
    }
    // The read cycle may change meanwhile.
    if (reopen_timer_.interval() != Reopen_check_ms())
        reopen_timer_.setInterval(Reopen_check_ms());
    // The operator has picked another port: theirs to open.
    if (chosen_port_ != lost_port_)
        return;
#ifndef Q_OS_WIN
    // Windows' COM names are no files to look at; there the open is the look.
    // A gateway's line reconnects by itself, and the open takes it up.
    if (!port_.isNetwork() && !QFileInfo::exists(lost_device_))
        return;
#endif
    // The port number may have come to name another device meanwhile (the
    // system's list changes as adapters come and go); only the same one is opened.
    if (SerialPortControl::devicePathFor(lost_port_) != lost_device_)
        return;
    open(lost_port_, OpenBy::reopen);
}

// ---- what the operator set -----------------------------------------------

// The receiver compares each frame's first byte with the address as it
// stands; the scan and the operator change it between frames.
void DriveSession::setAddressText(const QString &text)
{
    if (text == address_text_)
        return;
    address_text_ = text;
    box_address_ = modbus::box_address(text.toStdString());
    receiver_.set_device_address(receiver_address(text));
}

void DriveSession::Set_address(const QString &text)
{
    setAddressText(text);
    emit addressChanged(text);
}

void DriveSession::setPolling(bool on)
{
    if (on == polling_)
        return;
    polling_ = on;
    emit pollingChanged(on);
}

void DriveSession::setScanning(bool on)
{
    if (on == scanning_)
        return;
    scanning_ = on;
    emit scanningChanged(on);
}

void DriveSession::setWriteForm(int kind, const QByteArray &kind_name, const QString &value_text)
{
    write_kind_ = kind;
    write_kind_name_ = kind_name;
    write_value_ = value_text;
}

bool DriveSession::requestWrite()
{
    // Said at the press: a tick would only drop it.
    if (!port_.PortOpen()) {
        Mark_write(write_port_closed_text);
        return false;
    }
    // The last write's outcome stands until the next one.
    Mark_write(QString());
    transaction_.forget_write();
    send_request_ = true;
    Set_write_pending(true);
    return true;
}

void DriveSession::showWriteForm(int kind, const QByteArray &kind_name, const QString &value_text)
{
    setWriteForm(kind, kind_name, value_text);
    emit writeFormChanged(kind, value_text);
}

bool DriveSession::write(int kind, const QByteArray &kind_name, const QString &value_text)
{
    showWriteForm(kind, kind_name, value_text);
    return requestWrite();
}

bool DriveSession::withdrawWrite(const QString &why)
{
    if (!send_request_)
        return false;
    send_request_ = false;
    Set_write_pending(false);
    Mark_write(why);
    return true;
}

void DriveSession::Set_write_pending(bool pending) { emit writePendingChanged(pending); }

void DriveSession::Mark_address(const QString &why)
{
    if (why == address_mark_)
        return;
    address_mark_ = why;
    emit addressMarked(why);
}

void DriveSession::Mark_write(const QString &why, bool refused) { emit writeMarked(why, refused); }

// ---- read-cycle tick ------------------------------------------------------

void DriveSession::tick()
{
    Mark_write_waiting();
    Modbus_transmit();
    emit ticked();

    ++scan_tick_;
    if (scan_tick_ > 2) {
        scan_tick_ = 0;
        if (scanning_) {
            // Only an address the polls accept steps on, so every scan that
            // polls ends at 255; one they refuse stays marked as it is.
            const auto address = box_address_.address;
            if (address && *address < 255)
                Set_address(QString::number(*address + 1));
        }
    }
}

void DriveSession::Modbus_transmit()
{
    // QTimer restarts on every setInterval; only a new cycle may move the next tick.
    if (chosen_cycle_ms_ > 0 && timer1_.interval() != chosen_cycle_ms_)
        timer1_.setInterval(chosen_cycle_ms_);

    // A frame held for a busy line is still its own tick's; this one adds
    // none, and a pending write waits for the next.
    if (held_frame_)
        return;
    if (Bus_active())
        return Bus_tick();
    if (send_request_) {
        send_request_ = false;
        Modbus_send_write();
    } else if (polling_) {
        Modbus_send_poll();
    }
}

void DriveSession::Modbus_send_poll()
{
    const modbus::BoxAddress &target = box_address_;
    if (!target.address) {
        const QString why = QString::fromLatin1(target.why);
        if (address_mark_ != why)
            emit note(QStringLiteral("poll not sent: ") + why);
        Mark_address(why);
        // No drive is asked any more: the last status shown is nobody's answer.
        status_code_ = status_wait;
        transaction_.nobody_asked();
        return;
    }
    const std::uint8_t address = *target.address;
    Mark_address(QString());

    // A silent drive (wrong address, cable, power) must not go on showing
    // its last status.
    if (const Transaction::Poll poll = transaction_.poll_due(); poll != Transaction::Poll::answering) {
        status_code_ = status_wait;
        emit valuesStale();
        if (poll == Transaction::Poll::turned_silent)
            emit note(QStringLiteral("no decoded answer to the last %1 polls").arg(modbus::silence::silent_polls));
    }

    if (!May_send())
        return;
    frame_.clear();
    transmitter_.send_request(modbus::poll_request(address, read_reg_count_));
    Send_frame("poll");
}

void DriveSession::Modbus_send_write()
{
    // Behind a gateway the write waits, still pending, for the answer to the
    // last request, and goes at the first tick that may send.
    if (port_.PortOpen() && !May_send()) {
        send_request_ = true;
        return;
    }
    Set_write_pending(false);
    // Nothing can reach the drive while the port is closed: the write is dropped,
    // and a device-address change must not move the address either.
    if (!port_.PortOpen()) {
        Mark_write(write_port_closed_text);
        return;
    }
    const auto check = modbus::check_write(address_text_.toStdString(), write_kind_, write_value_.toStdString());
    if (check.refused != modbus::WriteCheck::Box::none) {
        const QString why = QString::fromStdString(check.why);
        if (check.refused == modbus::WriteCheck::Box::address) {
            address_mark_ = why;
            emit addressMarked(why);
        } else {
            Mark_write(why);
        }
        return;
    }
    Mark_address(QString());
    Mark_write(QString());
    frame_.clear();
    const modbus::Request request = modbus::write_request(*check.address, *check.request);
    transmitter_.send_request(request);
    Send_frame(write_kind_name_, request.new_address, request.function());
}

// False when the tick must send nothing, said in the trace.
bool DriveSession::May_send()
{
    const Transaction::MaySend may = transaction_.may_send(timer1_.interval());
    if (!may.note.isEmpty())
        emit note(may.note);
    if (!may.write_note.isEmpty())
        emit note(may.write_note);
    return may.send;
}

// ---- the frame on its way out ---------------------------------------------

// On a two-wire bus a byte sent while the drive answers destroys both
// frames: a frame made while an answer is on its way waits until that answer
// has ended (or the byte timeout has given it up) and the line has been
// quiet for the gap between frames. The thread never waits for it.
void DriveSession::Send_frame(const QByteArray &kind, std::optional<std::uint8_t> new_address,
                              std::optional<std::uint8_t> write_function)
{
    held_frame_ = HeldFrame{frame_, kind, new_address, write_function};
    arbiter_.hold();
    frame_.clear();
    // A gateway keeps its own bus; the session keeps one request on its way
    // to it, and what came before the request is no answer to it.
    if (port_.isNetwork()) {
        QByteArray before;
        const auto reports = receive_path_.before_request(before);
        if (!before.isEmpty())
            emit bytesReceived(before);
        Take_reports(reports);
        return Send_held_frame();
    }
    // Bytes that came since the last look are an answer on its way.
    const bool arriving = port_.InBufferCount() > 0;
    if (arriving)
        receive(false);
    if (!held_frame_)
        return;
    if (!arriving && BusArbiter::free_now(Line_now())) {
        // A read cycle's tick comes long after the line's last bytes; a
        // drive's turn follows the answer before it at once, and keeps the
        // gap between frames after it.
        if (!turn_poll_out_ || Line_now().ms_until_free == 0)
            return Send_held_frame();
        return Release_held_frame();
    }
    if (!told_drive_slower_)
        emit note(QStringLiteral("an answer was still on the line at the read cycle: the drive is "
                                 "slower than the read cycle, and each request waits for the line"));
    told_drive_slower_ = true;
    Release_held_frame();
}

BusArbiter::Line DriveSession::Line_now() const
{
    return {port_.PortOpen() && receiver_.answer_on_its_way(), port_.replyPending(), port_.msUntilLineFree()};
}

// After every look at the line, and when the wait for a quiet line is over.
void DriveSession::Release_held_frame()
{
    if (!held_frame_)
        return;
    const BusArbiter::Decision decision = arbiter_.look(Line_now());
    switch (decision.step) {
    case BusArbiter::Step::wait_for_answer:
        // Its look, or the byte timer, comes back here.
        line_free_timer_.stop();
        break;
    case BusArbiter::Step::send:
        Send_held_frame();
        break;
    case BusArbiter::Step::wait:
        if (!line_free_timer_.isActive())
            line_free_timer_.start(decision.wait_ms);
        break;
    }
}

void DriveSession::Send_held_frame()
{
    line_free_timer_.stop();
    const HeldFrame held = std::move(*held_frame_);
    held_frame_.reset();
    arbiter_.release();
    frame_ = held.bytes;
    port_.beginFrame();
    port_.Output(held.bytes);
    const bool sent = port_.endFrame();
    // Only a change that reached the line may move the polls to the new
    // address; a skipped one would leave them going where no drive answers.
    if (sent && held.new_address)
        Set_address(QStringLiteral(" ") + QString::number(*held.new_address));
    if (!sent && held.write_function)
        Mark_write(port_.awaitingConnection() ? QStringLiteral("The gateway is not connected (%1); not sent")
                                                    .arg(QLatin1String(port_.notSentReason()))
                                              : write_queue_full_text);
    // After the line's reports on the write before it, which this frame ends.
    Frame_sent(held.kind, sent, held.write_function);
}

// The port closed under a held frame: it is skipped, and the trace says so.
void DriveSession::Drop_held_frame()
{
    if (!held_frame_)
        return;
    line_free_timer_.stop();
    frame_ = held_frame_->bytes;
    const QByteArray kind = held_frame_->kind;
    if (held_frame_->write_function)
        Mark_write(write_port_closed_text);
    held_frame_.reset();
    arbiter_.release();
    Frame_sent(kind, false);
}

// Every frame, sent or skipped, is said; one that went to the line starts
// its reply's wait in the receiver.
void DriveSession::Frame_sent(const QByteArray &kind, bool sent, std::optional<std::uint8_t> write_function)
{
    emit requestSent(kind, frame_, sent ? QString() : QString::fromLatin1(port_.notSentReason()));
    emit frameSent(frame_, sent);
    if (sent) {
        transaction_.sent(timer1_.interval());
        Take_reports(receive_path_.sent(frame_));
        receive_path_.rearm();
        // The write is in flight once the reports its frame ended are taken.
        if (write_function)
            transaction_.sent_write(*write_function);
    }
    frame_.clear();
    if (turn_poll_out_)
        Turn_sent(sent);
}

// ---- the write's outcome ----------------------------------------------------

void DriveSession::Show_write_outcome(const modbus::FrameReport &report, bool late)
{
    const auto outcome = transaction_.write_outcome(report, late);
    if (!outcome)
        return;
    Mark_write(outcome->mark, outcome->refused);
    if (!outcome->note.isEmpty())
        emit note(outcome->note);
}

void DriveSession::Mark_write_waiting()
{
    if (port_.PortOpen() && transaction_.write_overdue(timer1_.interval()))
        Mark_write(Transaction::write_unanswered_text());
}

// ---- receive side --------------------------------------------------------

void DriveSession::receive(bool byte_timer_ran_out)
{
    QByteArray bytes;
    const auto reports = receive_path_.take(bytes, byte_timer_ran_out);
    if (!bytes.isEmpty())
        emit bytesReceived(bytes);
    if (const unsigned errors = port_.takeLineErrors())
        emit lineErrors(errors);
    Take_reports(reports);
    // The adapter closed a port whose device went away; show it as closed,
    // and open it again once the device is back.
    if (port_.PortLost() && shown_open_) {
        Take_reports(receive_path_.closed());
        // A gateway's first connection failed: the open failed, late.
        if (!port_.lastOpenFailure().isEmpty()) {
            Note_open_result(port_.CommPort(), open_by_, false);
            Show_port_closed();
            receive_path_.rearm();
            return;
        }
        const QString reason = port_.lossReason();
        emit note(QStringLiteral("port com%1 %2: closed: %3")
                      .arg(port_.CommPort())
                      .arg(opened_device_,
                           reason.isEmpty()
                               ? QStringLiteral("the device went away; it is opened again once it is back")
                               : QStringLiteral("the connection was lost (%1); it is opened again once the gateway is back")
                                     .arg(reason)));
        Show_port_closed();
        Wait_for_lost_port();
    }
    receive_path_.rearm();
    Start_due_turn();
    Release_held_frame();
}

// The reports are the caller's own value: a slot of answer may send a frame
// or read the line, and so take further reports, meanwhile.
void DriveSession::Take_reports(const modbus::ModbusReceiver::Reports &reports)
{
    for (const modbus::FrameReport &report : reports) {
        emit frameReported(report);
        using V = modbus::FrameVerdict;
        if (const AnswerWait::Answer answer = transaction_.paired(report); !answer.shown || !answer.note.isEmpty()) {
            emit note(answer.note);
            if (!answer.shown) {
                Show_write_outcome(report, true);
                emit verdict(report);
                if (report.verdict == V::too_short)
                    emit answerTooShort(report);
                continue;
            }
        }
        Show_write_outcome(report);
        emit verdict(report);
        if (report.verdict == V::too_short)
            emit answerTooShort(report);
        if (report.verdict == V::decoded)
            Modbus_frame_received(report);
        if (turn_open_)
            Turn_report(report);
    }
}

void DriveSession::Modbus_frame_received(const modbus::FrameReport &report)
{
    Answer decoded;
    // An answer too short to carry registers 0..25 is neither shown nor plotted.
    if (!modbus::decode_registers(report.registers, decoded.drive))
        return;
    const std::int32_t status = report.registers[modbus::reg_status];
    decoded.at = local_now();
    decoded.address = report.address;
    decoded.registers = report.registers;
    decoded.status_code = modbus::status_code_for(status);
    decoded.byte_count = report.byte_count;
    if (Bus_active()) {
        Bus_answer(decoded);
        if (!survey_)
            emit answerDecoded(report);
        return;
    }
    transaction_.decoded();
    status_code_ = decoded.status_code;
    if (status == modbus::status_running)
        setScanning(false);
    emit answer(decoded);
    emit answerDecoded(report);
}
