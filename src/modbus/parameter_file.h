#pragma once

#include "register_map.h"
#include "requests.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modbus {

// The drive's settings that a parameter file holds: the function-06 send
// kinds that set rather than act. "modbus enable" and "EN(enable)" could start
// a motor, and "save" changes the drive's memory, so a file never holds them
// and a restore never writes them.
struct Parameter {
    int kind;
    const char *list_text;  // as the send list shows it
    int register_number;
};
constexpr int parameter_count = 12;
constexpr std::array<Parameter, parameter_count> parameters = {{
    {kind_speed, "speed", reg_modbus_speed},
    {kind_acceleration, "acceleration", reg_acceleration},
    {kind_weak_magnetic_angle, "weak magnetic angle", reg_weak_magnetic_angle},
    {kind_speed_kp, "speed loop KP", reg_speed_kp},
    {kind_speed_ki, "speed loop Ki", reg_speed_ki},
    {kind_position_kp, "position Kp", reg_position_kp},
    {kind_speed_feedforward, "speed feedforward", reg_speed_feedforward},
    {kind_dir_polarity, "DIR polarity", reg_dir_polarity},
    {kind_gear_numerator, "gear molecule", reg_gear_numerator},
    {kind_gear_denominator, "gear denominator", reg_gear_denominator},
    {kind_speed_filter, "speed filter", reg_speed_filter},
    {kind_specific_function, "specific function", reg_specific_function},
}};

// "save": never in a file, written only when the operator asks, after a restore.
constexpr Parameter save_parameter = {kind_save, "save", reg_save_flag};
constexpr std::uint16_t save_value = 1;
constexpr int save_index = parameter_count;
// parameters[index], or save_parameter for save_index.
const Parameter &parameter_at(int index);

// The drive model whose register map the files follow.
constexpr const char *parameter_file_model = "Kestrune_v5_2";

// Raw register values, 0..65535 as the drive sends them, in the order of `parameters`.
using ParameterValues = std::array<std::uint16_t, parameter_count>;

// The values of a poll answer's registers; nothing when it is too short.
std::optional<ParameterValues> parameter_values(const std::vector<std::int32_t> &registers);

struct ParameterFile {
    std::string model = parameter_file_model;
    std::string tool;     // the program and version that wrote it
    std::string time;     // when the values were read, ISO 8601
    int address = 0;      // the drive they were read from
    ParameterValues values{};
    // Where each value stands in the file read (1-based); 0 for one not read from a file.
    std::array<int, parameter_count> lines{};
};

// The file's text: INI, one line per parameter, so that a changed value is a
// one-line diff and a refusal names one line.
std::string write_parameter_file(const ParameterFile &file);

struct ParameterFileRead {
    std::optional<ParameterFile> file;
    // Why not, beginning with "line N" (and "column C" for text that does not parse).
    std::string error;
};
// Reads a file and checks everything a restore relies on: the model, every
// parameter present once with its own register, every value in its register's range.
ParameterFileRead read_parameter_file(std::string_view text);

// One row of a comparison: a parameter and both its values.
struct ParameterComparison {
    int index;  // into `parameters`
    std::uint16_t left;
    std::uint16_t right;
    bool differs() const { return left != right; }
};
std::vector<ParameterComparison> compare_parameters(const ParameterValues &left, const ParameterValues &right);
int differing(const std::vector<ParameterComparison> &rows);

// A table for the terminal, one row per parameter, the differing ones marked.
std::string comparison_table(const std::vector<ParameterComparison> &rows, const std::string &left_title,
                             const std::string &right_title);

} // namespace modbus
