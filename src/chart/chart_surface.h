#pragma once

#include <cstdint>

// Line styles by their picture-box numbers.
enum class LineStyle : int { solid = 0, dot = 2, dash_dot = 3 };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// What the chart needs of a picture box: immediate drawing, no stored scene.
class ChartSurface
{
public:
    virtual ~ChartSurface() = default;
    virtual void Cls() = 0;
    virtual void setDrawWidth(int width) = 0;
    virtual void setScalePixels() = 0;
    virtual void setDrawStyle(LineStyle style) = 0;
    virtual float ScaleWidth() const = 0;
    virtual float ScaleHeight() const = 0;
    // Fractional coordinates are passed through unrounded.
    virtual void Line(float x1, float y1, float x2, float y2, Rgb colour) = 0;
    // The lines drawn between these two reach the screen together; a surface
    // may use the hint to open its painter once. Drawing is the same without.
    virtual void beginLines() {}
    virtual void endLines() {}
};
