#pragma once

#include "parameter_file.h"
#include "service_options.h"

#include <optional>

class DriveSession;

// The command line's jobs that need no display: a parameter file saved,
// compared or restored, or polling with no window. Each drives the same
// drive session the window shows, on a QCoreApplication, so that it polls,
// decodes, records, traces and writes exactly as the window does.
class ServiceRun
{
public:
    explicit ServiceRun(const ServiceOptions &options) : options_(options) {}

    bool active() const { return options_.windowless(); }
    // Before QApplication: reads and checks the files, so that a bad one ends
    // the tool before the port is opened; a comparison of two files is done
    // here and then. An exit code when the tool is done.
    std::optional<int> prepare();
    // The job, on a session whose port `port` the command line chose and
    // which has been asked to open it; its exit code. `trace_on_stderr`: the
    // line trace goes to standard error, which then gets no status line.
    int run(DriveSession &session, int port, bool trace_on_stderr);

private:
    ServiceOptions options_;
    std::optional<modbus::ParameterFile> file_;
};
