// Cookbook filter section shared by the measuring tools. Coefficients and
// state in double; each section's output is rounded to float, which is part
// of what the tools measure.
#pragma once

#include <cmath>

struct ToolSection {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1 = 0, z2 = 0;
};

// High- or low-pass at f Hz with quality q, all coefficients over a0.
inline ToolSection tool_section(bool highpass, double f, double rate, double q) {
    const double w = 2 * M_PI * f / rate;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    const double c = std::cos(w);
    ToolSection s;
    if (highpass) {
        s.b0 = s.b2 = (1 + c) / 2 / a0;
        s.b1 = -(1 + c) / a0;
    } else {
        s.b0 = s.b2 = (1 - c) / 2 / a0;
        s.b1 = (1 - c) / a0;
    }
    s.a1 = -2 * c / a0;
    s.a2 = (1 - alpha) / a0;
    return s;
}

// Transposed direct form II.
inline float tool_step(ToolSection& s, float x) {
    const double y = s.b0 * x + s.z1;
    s.z1 = s.b1 * x - s.a1 * y + s.z2;
    s.z2 = s.b2 * x - s.a2 * y;
    return static_cast<float>(y);
}
