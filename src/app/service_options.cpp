#include "service_options.h"

#include "read_cycle.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cmath>

namespace {

const QString save_name = QStringLiteral("save-parameters");
const QString compare_name = QStringLiteral("compare-parameters");
const QString restore_name = QStringLiteral("restore-parameters");
const QString no_window_name = QStringLiteral("no-window");
const QString yes_name = QStringLiteral("yes");
const QString then_save_name = QStringLiteral("then-save");
const QString address_name = QStringLiteral("address");
const QString cycle_name = QStringLiteral("cycle");
const QString duration_name = QStringLiteral("duration");
const QString survey_name = QStringLiteral("survey");
const QString cycle_line_caption = QStringLiteral("line");
constexpr int highest_bus_address = 247;

// The read-cycle options by their captions, as the window offers them.
constexpr const char *cycle_captions[] = {"0.05", "0.1", "0.2", "0.5"};

} // namespace

void add_service_options(QCommandLineParser &parser)
{
    parser.addOptions({
        {save_name, QStringLiteral("Poll the drive, save its parameters to FILE and exit."), QStringLiteral("FILE")},
        {compare_name,
         QStringLiteral("Poll the drive, compare its parameters with FILE and exit. Given twice, compare the "
                        "two files, with no drive."),
         QStringLiteral("FILE")},
        {restore_name,
         QStringLiteral("Poll the drive, show how its parameters differ from FILE, ask, then write each that "
                        "differs, checking every write; exit."),
         QStringLiteral("FILE")},
        {yes_name, QStringLiteral("With --restore-parameters: restore without asking.")},
        {then_save_name,
         QStringLiteral("With --restore-parameters: after a whole restore, also write \"save\" (register 20), so "
                        "that the drive keeps the values when switched off.")},
        {no_window_name,
         QStringLiteral("Poll, record and trace as the window does, with no window and no display; until "
                        "Ctrl-C, SIGTERM or --duration.")},
        {survey_name,
         QStringLiteral("Poll each address of --address FIRST-LAST (default 1-247) once, print each drive that "
                        "answers, and exit; writes nothing.")},
        {address_name,
         QStringLiteral("Without a window: the drive's address, 1..255 (default 1). With --no-window also a list of "
                        "numbers and ranges, 1..247 each (1,2,5-8): each drive polled in turn, once a read cycle."),
         QStringLiteral("N")},
        {cycle_name,
         QStringLiteral("Without a window: the read cycle, 0.05, 0.1, 0.2 or 0.5 s (default 0.05), or \"line\": "
                        "each round of polls as soon as the last has ended, as fast as the line allows."),
         QStringLiteral("S")},
        {duration_name, QStringLiteral("With --no-window: stop after S seconds."), QStringLiteral("S")},
    });
}

QString read_service_options(const QCommandLineParser &parser, ServiceOptions &out)
{
    int modes = 0;
    for (const QString &name : {save_name, compare_name, restore_name, no_window_name, survey_name})
        modes += parser.isSet(name) ? 1 : 0;
    if (modes > 1)
        return QStringLiteral("'--save-parameters', '--compare-parameters', '--restore-parameters', "
                              "'--no-window' and '--survey' go one at a time");
    const auto one_file = [&parser, &out](const QString &name, int most) -> QString {
        const QStringList files = parser.values(name);
        if (files.size() > most)
            return QStringLiteral("'--%1' is given more than %2").arg(name, most == 1 ? "once" : "twice");
        for (const QString &file : files)
            if (file.isEmpty())
                return QStringLiteral("'--%1' names no file").arg(name);
        out.file = files.value(0);
        out.other_file = files.value(1);
        return {};
    };
    QString why;
    if (parser.isSet(save_name)) {
        out.mode = ServiceOptions::Mode::save_parameters;
        why = one_file(save_name, 1);
    } else if (parser.isSet(compare_name)) {
        out.mode = ServiceOptions::Mode::compare_parameters;
        why = one_file(compare_name, 2);
    } else if (parser.isSet(restore_name)) {
        out.mode = ServiceOptions::Mode::restore_parameters;
        why = one_file(restore_name, 1);
    } else if (parser.isSet(no_window_name)) {
        out.mode = ServiceOptions::Mode::no_window;
    } else if (parser.isSet(survey_name)) {
        out.mode = ServiceOptions::Mode::survey;
    }
    if (!why.isEmpty())
        return why;

    out.yes = parser.isSet(yes_name);
    out.then_save = parser.isSet(then_save_name);
    if ((out.yes || out.then_save) && out.mode != ServiceOptions::Mode::restore_parameters)
        return QStringLiteral("'--%1' goes with '--restore-parameters'").arg(out.yes ? yes_name : then_save_name);

    if (parser.isSet(address_name) || parser.isSet(cycle_name)) {
        const QString name = parser.isSet(address_name) ? address_name : cycle_name;
        if (!out.windowless())
            return QStringLiteral("'--%1' goes with '--no-window', '--survey' or a parameter option; in the "
                                  "window it is the window's own control")
                .arg(name);
    }
    if (parser.isSet(address_name)) {
        const QString text = parser.value(address_name);
        const bool one = !text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('-'));
        if (one && out.mode != ServiceOptions::Mode::survey) {
            bool ok = false;
            const int address = text.toInt(&ok);
            if (!ok || address < 1 || address > 255)
                return QStringLiteral("'--address %1': the address must be 1 to 255 (0 is the broadcast, which no "
                                      "drive answers)")
                    .arg(text);
            out.address = address;
        } else {
            std::vector<std::uint8_t> list;
            if (const QString why = read_address_list(text, list); !why.isEmpty())
                return QStringLiteral("'--address %1': %2").arg(text, why);
            if (out.mode == ServiceOptions::Mode::survey) {
                // The survey goes up the range in order: one range, or one address.
                const bool range = !text.contains(QLatin1Char(','))
                                   && std::is_sorted(list.begin(), list.end());
                if (!range)
                    return QStringLiteral("'--address %1': a survey takes one range FIRST-LAST").arg(text);
                out.survey_first = list.front();
                out.survey_last = list.back();
            } else if (out.mode != ServiceOptions::Mode::no_window) {
                return QStringLiteral("'--address %1': the parameter commands take one drive's address, not a list")
                    .arg(text);
            } else if (list.size() == 1) {
                out.address = list.front();
            } else {
                out.addresses = list;
            }
        }
    }
    if (parser.isSet(cycle_name)) {
        const QString text = parser.value(cycle_name);
        if (out.mode == ServiceOptions::Mode::survey)
            return QStringLiteral("'--cycle' does not go with '--survey', which polls each address once, as fast as "
                                  "the line allows");
        if (text == cycle_line_caption) {
            if (out.mode != ServiceOptions::Mode::no_window)
                return QStringLiteral("'--cycle line' goes with '--no-window'");
            out.cycle_line = true;
        } else {
            for (std::size_t i = 0; i < read_cycle_options.size(); ++i) {
                bool ok = false;
                if (std::abs(text.toDouble(&ok) - QString::fromLatin1(cycle_captions[i]).toDouble()) < 1e-9 && ok)
                    out.cycle_ms = read_cycle_options[i].ms;
            }
            if (!out.cycle_ms)
                return QStringLiteral("'--cycle %1': the read cycle is 0.05, 0.1, 0.2, 0.5 or line").arg(text);
        }
    }
    if (parser.isSet(duration_name)) {
        if (out.mode != ServiceOptions::Mode::no_window)
            return QStringLiteral("'--duration' goes with '--no-window'");
        const QString text = parser.value(duration_name);
        bool ok = false;
        const double seconds = text.toDouble(&ok);
        if (!ok || !(seconds > 0) || seconds > 1e7)
            return QStringLiteral("'--duration %1': a number of seconds above 0 is wanted").arg(text);
        out.duration_s = seconds;
    }
    return {};
}

QString read_address_list(const QString &text, std::vector<std::uint8_t> &out)
{
    out.clear();
    const auto number = [](const QString &word) {
        const bool digits = !word.isEmpty() && word.size() <= 3
                            && std::all_of(word.begin(), word.end(), [](QChar c) { return c >= '0' && c <= '9'; });
        const int n = digits ? word.toInt() : 0;
        return n >= 1 && n <= highest_bus_address ? n : 0;
    };
    for (const QString &item : text.split(QLatin1Char(','))) {
        if (item.isEmpty())
            return QStringLiteral("an item is empty");
        const QStringList ends = item.split(QLatin1Char('-'));
        const int first = ends.size() <= 2 ? number(ends.first()) : 0;
        const int last = ends.size() == 2 ? number(ends.last()) : first;
        if (!first || !last || last < first)
            return QStringLiteral("'%1' is neither an address from 1 to %2 nor a range a-b of them")
                .arg(item)
                .arg(highest_bus_address);
        for (int address = first; address <= last; ++address) {
            if (std::find(out.begin(), out.end(), std::uint8_t(address)) != out.end())
                return QStringLiteral("'%1' names address %2 a second time").arg(item).arg(address);
            out.push_back(std::uint8_t(address));
        }
    }
    return {};
}
