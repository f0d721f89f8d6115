#pragma once

#include "service_options.h"

#include <QString>
#include <QStringList>

#include <map>

// What the tool was asked to do on its command line. Parsed before any window
// exists, so that --help, --version and mistakes need no display.
struct CommandLine
{
    enum class Action { run, show_help, show_version, fail };

    Action action = Action::run;
    // Text for the terminal: the help, the version line, or one error line.
    QString message;
    // Port number (1..12) to the device it opens, from --port and DEVICE.
    std::map<int, QString> ports;
    // --trace[=FILE]: the line trace, to FILE or, when empty, standard error.
    bool trace = false;
    QString trace_file;
    // --record FILE: one CSV row per decoded answer.
    QString record_file;
    // Parameter files and polling without a window.
    ServiceOptions service;
    // --replay FILE: a recording played back in the window, with no port;
    // --replay-speed: how many times faster than it was recorded.
    QString replay_file;
    double replay_speed = 1.0;
    // --publish URL: each decoded answer to an MQTT broker, from the window or
    // --no-window; the URL as given, checked. The login is never on the line.
    QString publish_url;
    double publish_every_s = 1.0;
    QString publish_credentials_file;
    QString publish_ca_file;

    // Port 1 unless only other ports were mapped: then the lowest of them, so
    // that `--port 3=...` alone opens what it names.
    int startup_port() const;
    int exit_code() const { return action == Action::fail ? 2 : 0; }
    // A job without a window has no port list to look at: when it opens the
    // system's own device because none was named, the line that says which;
    // empty otherwise.
    QString unnamed_device_note() const;
};

// `arguments` as QCoreApplication would give them, program name first.
CommandLine parse_command_line(const QStringList &arguments);

// Hands the devices to the serial port control, ahead of KESTRUNE_COM<N>.
void apply_port_devices(const CommandLine &command_line);
