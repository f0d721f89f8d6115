#include "waveform_chart.h"

#include "number_format.h"
#include "text_number.h"

#include <algorithm>

void WaveformChart::Chart_draw_frame()
{
    Pic1.Cls();
    Pic1.setDrawWidth(1);
    Pic1.setScalePixels();
    Pic1.setDrawStyle(LineStyle::dash_dot);
    Pic1.beginLines();
    {
        const float sw = Pic1.ScaleWidth(), sh = Pic1.ScaleHeight();
        Pic1.Line(0, sh / 2, sw, sh / 2, grid_grey);
    }
    {
        const float sw = Pic1.ScaleWidth(), sh = Pic1.ScaleHeight();
        Pic1.Line(sw / 2, 0, sw / 2, sh, grid_grey);
    }
    Pic1.setDrawStyle(LineStyle::dot);
    // Row 4 and column 5 carry the centre lines.
    for (int i : {1, 2, 3, 5, 6, 7}) {
        const float sw = Pic1.ScaleWidth();
        const float y = static_cast<float>((i / 8.0) * Pic1.ScaleHeight());
        Pic1.Line(0, y, sw, y, grid_grey);
    }
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9}) {
        const float sh = Pic1.ScaleHeight();
        const float x = static_cast<float>((i / 10.0) * Pic1.ScaleWidth());
        Pic1.Line(x, 0, x, sh, grid_grey);
    }
    Pic1.endLines();
}

void WaveformChart::Chart_set_axes(const CaptionSink &set_x_caption, const CaptionSink &set_y_caption)
{
    chart_y_min = -8.0f;
    chart_x_max = 100;
    chart_x_min = 0;
    chart_y_max = 8.0f;
    const auto x_span = static_cast<std::int16_t>(chart_x_max - chart_x_min);
    for (std::int16_t i = 0; i < x_caption_count; ++i)
        set_x_caption(i, numbers::general_text(chart_x_min + x_span * (i / 10.0)));
    for (int j = 0; j < y_caption_count; ++j)
        set_y_caption(j, numbers::general_text(
                             (static_cast<double>(chart_y_max) - chart_y_min) * (j / 8.0) + chart_y_min));
}

std::int16_t WaveformChart::x_of(std::int16_t n) const
{
    return static_cast<std::int16_t>(
        numbers::round_half_even(static_cast<double>(n) * Pic1.ScaleWidth() / chart_x_max));
}

float WaveformChart::y_of(std::int16_t v) const
{
    const double sh = Pic1.ScaleHeight();
    return static_cast<float>(sh - (v / 32768.0 + 1.0) * sh / 2.0);
}

bool WaveformChart::Chart_wraps(std::int32_t rx_byte_count) const
{
    return rx_byte_count / 4.0 + chart_x > chart_x_max;
}

int WaveformChart::Chart_steps_per_sweep(std::int32_t rx_byte_count) const
{
    int steps = 0;
    while (rx_byte_count / 4.0 + steps <= chart_x_max)
        ++steps;
    return std::max(steps, 1);
}

void WaveformChart::Chart_plot_sample(std::int32_t rx_byte_count)
{
    if (Chart_wraps(rx_byte_count)) {
        Chart_draw_frame();
        chart_x = 0;
    }
    Chart_draw_step();
}

void WaveformChart::Chart_skip_sample(std::int32_t rx_byte_count)
{
    if (Chart_wraps(rx_byte_count))
        chart_x = 0;
    prev_wave_1 = wave_1;
    prev_wave_2 = wave_2;
    prev_wave_3 = wave_3;
    prev_wave_4 = wave_4;
    ++chart_x;
}

void WaveformChart::Chart_draw_step()
{
    Pic1.setDrawStyle(LineStyle::solid);
    const float xa = x_of(chart_x);
    const float xb = x_of(static_cast<std::int16_t>(chart_x + 1));
    std::int16_t *const samples[4] = {&wave_1, &wave_2, &wave_3, &wave_4};
    std::int16_t *const previous[4] = {&prev_wave_1, &prev_wave_2, &prev_wave_3, &prev_wave_4};
    Pic1.beginLines();
    for (int k = 0; k < 4; ++k) {
        Pic1.Line(xa, y_of(*previous[k]), xb, y_of(*samples[k]), channel_colour[k]);
        *previous[k] = *samples[k];
    }
    Pic1.endLines();
    ++chart_x;
}
