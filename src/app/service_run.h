#pragma once

#include "parameter_file.h"
#include "service_options.h"

#include <optional>

class Kestrune_v5_2;

// The command line's jobs that need no display: a parameter file saved,
// compared or restored, or polling with no window. Each runs the one window
// object, unshown on Qt's offscreen platform, and works its controls as an
// operator would, so that it polls, decodes, records, traces and writes
// exactly as the window does; a second, headless copy of the handlers could
// only drift from them.
class ServiceRun
{
public:
    explicit ServiceRun(const ServiceOptions &options) : options_(options) {}

    bool active() const { return options_.windowless(); }
    // Before QApplication: reads and checks the files, so that a bad one ends
    // the tool before the port is opened; a comparison of two files is done
    // here and then. An exit code when the tool is done.
    std::optional<int> prepare();
    // Before QApplication exists: the platform that needs no display.
    static void use_offscreen_platform();
    // The job, on the window as the command line made it; its exit code.
    // `trace_on_stderr`: the line trace goes to standard error, which then
    // gets no status line.
    int run(Kestrune_v5_2 &window, bool trace_on_stderr);

private:
    ServiceOptions options_;
    std::optional<modbus::ParameterFile> file_;
};
