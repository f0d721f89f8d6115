// Several drives on one line, and the survey of a line: rounds of turns,
// each turn one drive's poll and its answer, one request on the line at a
// time. A turn ends when its answer (or anything) has been judged, or when
// the drive has not begun to answer in time; the next turn's poll then goes
// as soon as the line has been quiet for the gap between frames.

#include "drive_session.h"

#include "requests.h"

#include <algorithm>

namespace {

// A poll's time on the line at 19200 8N1, before its answer may begin.
constexpr double poll_ms = 8 * 11 * 1000.0 / 19200;
// A turn that could not send (a gateway still owes an answer) tries again this soon.
constexpr int turn_retry_ms = 10;

} // namespace

double DriveSession::receiver_address(const QString &text)
{
    const auto address = modbus::box_address(text.toStdString()).address;
    return address ? double(*address) : -1.0;
}

void DriveSession::setAddresses(const std::vector<std::uint8_t> &addresses)
{
    bus_addresses_ = addresses;
    bus_drives_.clear();
    for (std::uint8_t address : addresses)
        bus_drives_.push_back(BusDrive{address});
}

void DriveSession::setCycleLine(bool on) { cycle_line_ = on; }

DriveSession::BusDrive *DriveSession::Bus_drive(std::uint8_t address)
{
    for (BusDrive &drive : bus_drives_)
        if (drive.address == address)
            return &drive;
    return nullptr;
}

const DriveSession::BusDrive *DriveSession::Bus_drive(std::uint8_t address) const
{
    return const_cast<DriveSession *>(this)->Bus_drive(address);
}

std::int16_t DriveSession::driveStatus(std::uint8_t address) const
{
    const BusDrive *drive = Bus_drive(address);
    return drive ? drive->status : status_code_;
}

bool DriveSession::driveSilent(std::uint8_t address) const
{
    const BusDrive *drive = Bus_drive(address);
    return drive && drive->silent;
}

bool DriveSession::startSurvey(int first, int last)
{
    if (survey_ || !port_.PortOpen() || first < 1 || last > 247 || first > last)
        return false;
    turn_timer_.stop();
    turn_open_ = false;
    std::vector<std::uint8_t> addresses;
    for (int address = first; address <= last; ++address)
        addresses.push_back(std::uint8_t(address));
    survey_ = true;
    survey_first_ = first;
    survey_last_ = last;
    survey_found_ = 0;
    Begin_round(std::move(addresses));
    emit note(QStringLiteral("survey of addresses %1 to %2: the polls of the address pause").arg(first).arg(last));
    Start_due_turn();
    return true;
}

void DriveSession::stopSurvey()
{
    if (survey_)
        End_rounds(QStringLiteral("stopped"));
}

// Writes go to the address text's drive between rounds, as they do between
// polls; the survey writes nothing.
void DriveSession::Bus_tick()
{
    if (round_running_) {
        round_due_ = true;
        return;
    }
    if (send_request_ && !survey_) {
        send_request_ = false;
        return Modbus_send_write();
    }
    if (polling_ && !bus_addresses_.empty())
        Start_round();
}

void DriveSession::Start_round()
{
    Begin_round(bus_addresses_);
    Start_due_turn();
}

// The first turn of a round is due; it starts once the line may take it.
void DriveSession::Begin_round(std::vector<std::uint8_t> addresses)
{
    round_ = std::move(addresses);
    round_running_ = true;
    round_due_ = false;
    turn_index_ = 0;
    next_turn_due_ = true;
}

void DriveSession::Start_due_turn()
{
    if (!next_turn_due_ || held_frame_ || !round_running_)
        return;
    next_turn_due_ = false;
    Turn();
}

void DriveSession::Turn()
{
    if (!port_.PortOpen())
        return End_rounds(QStringLiteral("the port closed"));
    const std::uint8_t address = round_[turn_index_];
    // What comes from any other address is no answer to this turn.
    receiver_.set_device_address(address);
    if (!survey_) {
        BusDrive *drive = Bus_drive(address);
        if (drive->silent_polls < modbus::silence::silent_polls) {
            ++drive->silent_polls;
        } else if (!drive->silent) {
            drive->silent = true;
            drive->status = modbus::status_waiting;
            emit note(QStringLiteral("the drive at address %1: no decoded answer to the last %2 polls")
                          .arg(address)
                          .arg(modbus::silence::silent_polls));
            emit driveTurnedSilent(address);
        }
    }
    // Behind a gateway one request is on its way at a time.
    if (port_.isNetwork() && !May_send()) {
        turn_timer_.start(turn_retry_ms);
        return;
    }
    frame_.clear();
    transmitter_.send_request(modbus::poll_request(address, read_reg_count_));
    turn_poll_out_ = true;
    Send_frame("poll");
}

// The turn's poll went to the line, or was skipped.
void DriveSession::Turn_sent(bool sent)
{
    turn_poll_out_ = false;
    if (!sent) {
        End_turn();
        QTimer::singleShot(0, this, &DriveSession::Start_due_turn);
        return;
    }
    turn_open_ = true;
    turn_timer_.start(port_.isNetwork() ? int(transaction_.give_up_after_ms())
                                        : int(poll_ms) + 1 + modbus::silence::turn_reply_start_ms);
}

// Anything judged ends the turn: the answer, or what came in its place.
void DriveSession::Turn_report(const modbus::FrameReport &)
{
    End_turn();
}

void DriveSession::Turn_timed_out()
{
    if (!turn_open_) {
        // The turn could not send yet: it tries again.
        if (round_running_ && !turn_poll_out_ && !held_frame_)
            Turn();
        return;
    }
    // An answer has begun: its end, or its byte timeout, ends the turn.
    if (receiver_.answer_on_its_way() || port_.InBufferCount() > 0) {
        turn_timer_.start(byteTimeoutMs());
        return;
    }
    End_turn();
    Start_due_turn();
}

void DriveSession::End_turn()
{
    turn_open_ = false;
    turn_timer_.stop();
    if (survey_)
        emit surveyProgress(round_[turn_index_], survey_first_, survey_last_);
    ++turn_index_;
    if (turn_index_ < round_.size()) {
        next_turn_due_ = true;
        return;
    }
    round_running_ = false;
    if (survey_) {
        survey_ = false;
        receiver_.set_device_address(receiver_address(address_text_));
        emit note(QStringLiteral("survey of addresses %1 to %2: %3 answered")
                      .arg(survey_first_)
                      .arg(survey_last_)
                      .arg(survey_found_));
        emit surveyFinished(survey_found_, false, QString());
        return;
    }
    // As fast as the line allows, or a tick came meanwhile: the next round at once.
    if (cycle_line_ || round_due_)
        Begin_round(bus_addresses_);
}

void DriveSession::End_rounds(const QString &why)
{
    if (!round_running_ && !survey_)
        return;
    turn_timer_.stop();
    turn_open_ = false;
    turn_poll_out_ = false;
    next_turn_due_ = false;
    round_running_ = false;
    round_due_ = false;
    receiver_.set_device_address(receiver_address(address_text_));
    if (survey_) {
        survey_ = false;
        emit note(QStringLiteral("survey of addresses %1 to %2 stopped: %3").arg(survey_first_).arg(survey_last_).arg(why));
        emit surveyFinished(survey_found_, true, why);
    }
}

void DriveSession::Bus_answer(const Answer &decoded)
{
    if (survey_) {
        ++survey_found_;
        emit surveyFound(decoded);
        return;
    }
    BusDrive *drive = Bus_drive(std::uint8_t(decoded.address));
    if (!drive)
        return;
    drive->silent_polls = 0;
    drive->status = decoded.status_code;
    if (drive->silent) {
        drive->silent = false;
        emit driveAnswering(decoded.address);
    }
    emit answer(decoded);
}
