#pragma once

#include <array>

// The read-cycle options of the window: the option button that picks each,
// by its name in the layout, and the cycle it stands for. The buttons'
// names come from the design and do not match their cycles.
struct ReadCycleOption {
    const char *button;
    int ms;
};
constexpr std::array<ReadCycleOption, 4> read_cycle_options = {{
    {"Option_100ms", 50},
    {"Option_200ms", 100},
    {"Option_500ms", 200},
    {"Option_1s", 500},
}};
// The read cycle before the first tick applies the chosen option.
constexpr int design_read_cycle_ms = 100;
// The option the designed form has checked: the cycle a session without a
// window polls on unless told otherwise, as the window's does.
constexpr std::size_t designed_read_cycle_option = 0;
