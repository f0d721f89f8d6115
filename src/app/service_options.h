#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QCommandLineParser;

// What the command line asks of the tool besides its window: a parameter
// file saved, compared or restored, or polling with no window at all. None of
// it is there by default, and then the tool is the window it always was.
struct ServiceOptions {
    enum class Mode { window, save_parameters, compare_parameters, restore_parameters, no_window, survey };
    Mode mode = Mode::window;
    QString file;
    // --compare-parameters given twice: the second file, compared with the first; no drive.
    QString other_file;
    bool yes = false;        // restore without asking
    bool then_save = false;  // after a whole restore, write "save" too
    // The window's controls: the address box and the read cycle.
    std::optional<int> address;
    // --address as a list (1,2,5-8): each drive polled in turn; empty for one address.
    std::vector<std::uint8_t> addresses;
    std::optional<int> cycle_ms;
    // --cycle line: each round of polls as soon as the last has ended.
    bool cycle_line = false;
    // --survey: the addresses polled once each.
    int survey_first = 1;
    int survey_last = 247;
    std::optional<double> duration_s;

    bool windowless() const { return mode != Mode::window; }
};

void add_service_options(QCommandLineParser &parser);
// Empty when the options make sense together, else the mistake, in the
// words the command line's other errors use.
QString read_service_options(const QCommandLineParser &parser, ServiceOptions &out);
// `text` as numbers and ranges a-b, 1..247 each, none twice, in the order
// written; empty when it is one, else the mistake, naming the item.
QString read_address_list(const QString &text, std::vector<std::uint8_t> &out);
