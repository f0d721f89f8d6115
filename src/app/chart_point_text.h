#pragma once

#include <QString>

struct ChartSample;

// The chart's tooltip for one sample: its time, and the four values as the
// labels show them, each with its name, unit and the colour of its trace
// (the labels' colours are not the traces').
QString chart_point_text(const ChartSample &sample);
