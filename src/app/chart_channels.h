#pragma once

#include "chart_look_back.h"

#include <array>

// The chart's four channels for the caption of its pictures, each axis in
// the unit the value labels show: the whole int16 range of a register spans
// the chart's height.
std::array<ChartChannel, 4> chart_channels();
