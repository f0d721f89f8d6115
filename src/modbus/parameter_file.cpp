#include "parameter_file.h"

#include "visible_text.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace modbus {
namespace {

constexpr const char *section_drive = "drive";
constexpr const char *section_parameters = "parameters";
constexpr std::uint32_t register_max = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string line_at(int line) { return "line " + std::to_string(line); }
std::string place(int line, std::size_t column) { return line_at(line) + ", column " + std::to_string(column); }

// One line of the file with the position of its first character kept, so
// that a fault anywhere in it can name its column.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;
    int line = 0;

    void skip_blanks()
    {
        while (pos < text.size() && is_blank(text[pos]))
            ++pos;
    }
    bool at_end() const { return pos >= text.size(); }
    std::size_t column() const { return pos + 1; }
    bool take(std::string_view word)
    {
        if (text.substr(pos, word.size()) != word)
            return false;
        pos += word.size();
        return true;
    }
};

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A whole number as written in a file: optional minus, digits, nothing after.
// Returns the error text or an empty string.
std::string whole_number_at(Cursor &c, std::int64_t &value)
{
    c.skip_blanks();
    const std::size_t start = c.pos;
    bool negative = false;
    if (!c.at_end() && c.text[c.pos] == '-') {
        negative = true;
        ++c.pos;
    }
    if (c.at_end() || !is_digit(c.text[c.pos]))
        return place(c.line, c.column()) + ": a whole number is wanted";
    std::int64_t v = 0;
    while (!c.at_end() && is_digit(c.text[c.pos])) {
        // Anything this long is out of every range; only stop it overflowing.
        if (v < 100000000)
            v = v * 10 + (c.text[c.pos] - '0');
        ++c.pos;
    }
    if (!c.at_end() && !is_blank(c.text[c.pos]) && c.text[c.pos] != ',')
        return place(c.line, c.column()) + ": a whole number is wanted, not \""
            + visible_text(trimmed(c.text.substr(start))) + "\"";
    value = negative ? -v : v;
    return {};
}

const Parameter *parameter_named(std::string_view name)
{
    for (const Parameter &p : parameters)
        if (name == p.list_text)
            return &p;
    return nullptr;
}

// The send list's other entries, which a file must not hold.
constexpr std::array<const char *, 7> acting_kinds = {"modbus enable", "EN(enable)", "save", "PU_all(pulse)",
                                                      "device address", "t", "PU(absolute position)"};

} // namespace

const Parameter &parameter_at(int index) { return index == save_index ? save_parameter : parameters[index]; }

std::optional<ParameterValues> parameter_values(const std::vector<std::int32_t> &registers)
{
    if (registers.size() < static_cast<std::size_t>(register_count))
        return std::nullopt;
    ParameterValues values{};
    for (int i = 0; i < parameter_count; ++i)
        values[i] = static_cast<std::uint16_t>(registers[parameters[i].register_number] & 0xFFFF);
    return values;
}

std::string write_parameter_file(const ParameterFile &file)
{
    std::ostringstream out;
    out << "# Kestrune parameter file: the settings of one drive, as read from it.\n"
           "# Each parameter line: list text = register number, raw value (0 to 65535,\n"
           "# as the drive sends it). Lines starting with # are comments.\n"
           "["
        << section_drive << "]\n"
        << "model = " << file.model << "\n"
        << "tool = " << file.tool << "\n"
        << "time = " << file.time << "\n"
        << "address = " << file.address << "\n"
        << "\n[" << section_parameters << "]\n";
    for (int i = 0; i < parameter_count; ++i)
        out << parameters[i].list_text << " = register " << parameters[i].register_number << ", value "
            << file.values[i] << "\n";
    return out.str();
}

ParameterFileRead read_parameter_file(std::string_view text)
{
    ParameterFileRead result;
    const auto fail = [&result](std::string why) {
        result.file.reset();
        result.error = std::move(why);
        return result;
    };
    // Editors on Windows put a byte-order mark in front.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    ParameterFile file;
    file.model.clear();
    std::string section;
    int drive_line = 0;
    int parameters_line = 0;
    // Where each [drive] name stood, so that one given twice is refused
    // rather than the last one taken.
    int model_line = 0, tool_line = 0, time_line = 0, address_line = 0;
    int line_number = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        std::string_view raw = text.substr(from, end - from);
        from = end + 1;
        ++line_number;
        // A CRLF file converted to CRLF once more ends its lines in CR CR LF.
        while (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        Cursor c{raw, 0, line_number};
        c.skip_blanks();
        if (c.at_end() || raw[c.pos] == '#' || raw[c.pos] == ';')
            continue;

        if (raw[c.pos] == '[') {
            const std::size_t close = raw.find(']', c.pos);
            if (close == std::string_view::npos)
                return fail(place(line_number, raw.size() + 1) + ": ']' is missing");
            const std::string_view rest = trimmed(raw.substr(close + 1));
            if (!rest.empty())
                return fail(place(line_number, close + 2) + ": nothing may follow ']'");
            section = std::string(trimmed(raw.substr(c.pos + 1, close - c.pos - 1)));
            int &seen = section == section_drive ? drive_line : parameters_line;
            if (section != section_drive && section != section_parameters)
                return fail(line_at(line_number) + ": unknown section [" + visible_text(section) + "]; a parameter file has [drive] and [parameters]");
            if (seen)
                return fail(line_at(line_number) + ": [" + section + "] again (first at " + line_at(seen) + ")");
            seen = line_number;
            continue;
        }

        const std::size_t eq = raw.find('=', c.pos);
        if (eq == std::string_view::npos)
            return fail(place(line_number, raw.size() + 1) + ": '=' is missing");
        const std::string key(trimmed(raw.substr(c.pos, eq - c.pos)));
        if (key.empty())
            return fail(place(line_number, c.column()) + ": a name is missing before '='");
        if (section.empty())
            return fail(line_at(line_number) + ": \"" + visible_text(key) + "\" stands before any section");
        Cursor v{raw, eq + 1, line_number};
        v.skip_blanks();
        const std::string value(trimmed(raw.substr(v.pos)));

        if (section == section_drive) {
            int *seen = key == "model" ? &model_line
                : key == "tool"        ? &tool_line
                : key == "time"        ? &time_line
                : key == "address"     ? &address_line
                                       : nullptr;
            if (!seen)
                return fail(line_at(line_number) + ": unknown name \"" + visible_text(key) + "\" in [drive]");
            if (*seen)
                return fail(line_at(line_number) + ": \"" + key + "\" again (first at " + line_at(*seen) + ")");
            *seen = line_number;
            if (key == "model") {
                if (value != parameter_file_model)
                    return fail(line_at(line_number) + ": a file for another drive model (\"" + visible_text(value)
                                + "\"); this tool serves " + parameter_file_model);
                file.model = value;
            } else if (key == "tool") {
                file.tool = value;
            } else if (key == "time") {
                file.time = value;
            } else {
                std::int64_t address = 0;
                std::string why = whole_number_at(v, address);
                if (!why.empty())
                    return fail(why);
                v.skip_blanks();
                if (!v.at_end())
                    return fail(place(line_number, v.column()) + ": nothing may follow the address");
                if (address < 0 || address > 255)
                    return fail(line_at(line_number) + ": address " + std::to_string(address) + " is not 0 to 255");
                file.address = static_cast<int>(address);
            }
            continue;
        }

        const Parameter *p = parameter_named(key);
        if (!p) {
            if (std::find_if(acting_kinds.begin(), acting_kinds.end(),
                             [&key](const char *k) { return key == k; }) != acting_kinds.end())
                return fail(line_at(line_number) + ": \"" + key
                            + "\" acts rather than sets; a parameter file never holds it");
            return fail(line_at(line_number) + ": no parameter \"" + visible_text(key) + "\" on this drive");
        }
        const int index = static_cast<int>(p - parameters.data());
        if (file.lines[index])
            return fail(line_at(line_number) + ": \"" + key + "\" again (first at " + line_at(file.lines[index]) + ")");
        if (!v.take("register"))
            return fail(place(line_number, v.column()) + ": \"register\" is wanted");
        std::int64_t reg = 0;
        std::string why = whole_number_at(v, reg);
        if (!why.empty())
            return fail(why);
        v.skip_blanks();
        if (!v.take(","))
            return fail(place(line_number, v.column()) + ": ',' is wanted");
        v.skip_blanks();
        if (!v.take("value"))
            return fail(place(line_number, v.column()) + ": \"value\" is wanted");
        std::int64_t number = 0;
        why = whole_number_at(v, number);
        if (!why.empty())
            return fail(why);
        v.skip_blanks();
        if (!v.at_end())
            return fail(place(line_number, v.column()) + ": nothing may follow the value");
        if (reg != p->register_number)
            return fail(line_at(line_number) + ": \"" + key + "\" is register " + std::to_string(p->register_number)
                        + " on this drive, the file says " + std::to_string(reg) + ": a file for another drive model");
        if (number < 0 || number > register_max)
            return fail(line_at(line_number) + ": value " + std::to_string(number)
                        + " is out of the register's range, 0 to 65535 (a negative value is written as 65536 minus it)");
        file.values[index] = static_cast<std::uint16_t>(number);
        file.lines[index] = line_number;
    }

    const int last = std::max(1, line_number - (text.empty() || text.back() == '\n' ? 1 : 0));
    if (!drive_line)
        return fail(line_at(last) + ": the file has no [drive] section: not a parameter file");
    if (file.model.empty())
        return fail(line_at(drive_line) + ": [drive] names no model");
    if (!tool_line || !time_line || !address_line)
        return fail(line_at(drive_line) + ": [drive] lacks \"" + (!tool_line ? "tool" : !time_line ? "time" : "address")
                    + "\"");
    if (!parameters_line)
        return fail(line_at(last) + ": the file has no [parameters] section");
    for (int i = 0; i < parameter_count; ++i)
        if (!file.lines[i])
            return fail(line_at(parameters_line) + ": [parameters] lacks \"" + parameters[i].list_text + "\"");
    result.file = file;
    return result;
}

std::vector<ParameterComparison> compare_parameters(const ParameterValues &left, const ParameterValues &right)
{
    std::vector<ParameterComparison> rows;
    for (int i = 0; i < parameter_count; ++i)
        rows.push_back({i, left[i], right[i]});
    return rows;
}

int differing(const std::vector<ParameterComparison> &rows)
{
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const auto &r) { return r.differs(); }));
}

std::string comparison_table(const std::vector<ParameterComparison> &rows, const std::string &left_title,
                             const std::string &right_title)
{
    std::size_t name_width = std::strlen("parameter");
    for (const Parameter &p : parameters)
        name_width = std::max(name_width, std::strlen(p.list_text));
    const std::size_t left_width = std::max<std::size_t>(left_title.size(), 5);
    const std::size_t right_width = std::max<std::size_t>(right_title.size(), 5);
    const auto pad = [](std::string s, std::size_t width, bool right_aligned) {
        if (s.size() >= width)
            return s;
        return right_aligned ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
    };
    std::string out = pad("parameter", name_width, false) + "  register  " + pad(left_title, left_width, true) + "  "
        + pad(right_title, right_width, true) + "\n";
    for (const ParameterComparison &r : rows) {
        const Parameter &p = parameters[r.index];
        out += pad(p.list_text, name_width, false) + "  " + pad(std::to_string(p.register_number), 8, true) + "  "
            + pad(std::to_string(r.left), left_width, true) + "  " + pad(std::to_string(r.right), right_width, true)
            + (r.differs() ? "  differs" : "") + "\n";
    }
    return out;
}

} // namespace modbus
