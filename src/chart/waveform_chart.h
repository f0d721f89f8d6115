#pragma once

#include "chart_surface.h"

#include <cstdint>
#include <functional>
#include <string>

// Four-channel strip chart that sweeps left to right and clears at the end.
class WaveformChart
{
public:
    static constexpr Rgb grid_grey{128, 128, 128};
    static constexpr Rgb channel_colour[4] = {
        {128, 128, 0}, // current: olive
        {128, 0, 128}, // PWM: purple
        {0, 128, 128}, // speed: teal
        {128, 128, 128}, // voltage: grey, solid
    };
    static constexpr int x_caption_count = 11;
    static constexpr int y_caption_count = 9;

    using CaptionSink = std::function<void(int index, const std::string &caption)>;

    explicit WaveformChart(ChartSurface &surface) : Pic1(surface) {}

    void Chart_draw_frame();
    void Chart_set_axes(const CaptionSink &set_x_caption, const CaptionSink &set_y_caption);
    // Plots wave_1..wave_4; the wrap point depends on the last answer's byte count.
    void Chart_plot_sample(std::int32_t rx_byte_count);
    // The two halves of a sample step apart, for a chart that is paused or
    // drawn again from kept samples: the wrap test and the bookkeeping of a
    // step without drawing it, and the drawing of a step at chart_x.
    bool Chart_wraps(std::int32_t rx_byte_count) const;
    void Chart_skip_sample(std::int32_t rx_byte_count);
    void Chart_draw_step();
    // How many steps one sweep holds when every answer has this byte count.
    int Chart_steps_per_sweep(std::int32_t rx_byte_count) const;

    // Pixel column of sample index n.
    std::int16_t x_of(std::int16_t n) const;
    // Pixel row of a sample value, unrounded.
    float y_of(std::int16_t v) const;

    std::int16_t chart_x_max = 0;
    std::int16_t chart_x_min = 0;
    float chart_y_max = 0;
    float chart_y_min = 0;
    std::int16_t chart_x = 0;
    std::int16_t wave_1 = 0, wave_2 = 0, wave_3 = 0, wave_4 = 0;
    std::int16_t prev_wave_1 = 0, prev_wave_2 = 0, prev_wave_3 = 0, prev_wave_4 = 0;

private:
    ChartSurface &Pic1;
};
