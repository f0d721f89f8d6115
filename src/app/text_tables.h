#pragma once

#include <QString>

#include <array>
#include <cstdint>

// The words shown for the drive's numeric codes; filled once at startup.
struct TextTables {
    std::array<QString, 19> send_note;
    std::array<QString, 2> enable_text;
    std::array<QString, 3> run_mode_text;
    std::array<QString, 3> save_state_text;
    std::array<QString, 11> status_text;
    std::array<QString, 2> com_button_text;
    std::array<QString, 2> polarity_text;

    void fill();
};

// The tables filled, once, for whoever shows a code without a window.
const TextTables &text_tables();
// The status text of a status code; empty for a code with none.
QString status_text_of(std::int16_t status);
