#pragma once

#include <QString>

#include <array>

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
