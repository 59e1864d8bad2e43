// One second-order recursive filter section (transposed direct form II),
// tunable to a peaking-equaliser response. Plain data: copying a section
// copies its coefficients and its state.
#pragma once

#include <cmath>

#include "tuning_math.h"

namespace morvek {

class Biquad {
public:
    // Coefficients, already divided by the leading denominator coefficient.
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    // State.
    float z1 = 0.0f;
    float z2 = 0.0f;

    // Peaking EQ: a boost (or cut) of gainDb around f0 with quality q, at
    // sample rate fs. Validates nothing and keeps the state, so a running
    // section carries its history across a retune. The maths functions are
    // the module's own, so that every platform gets the same coefficients.
    void peak(float fs, float f0, float q, float gainDb)
    {
        const float twoPi = 6.2831855f;  // the float nearest 2*pi
        const float A = pow10Float(gainDb / 40.0f);
        const float w0 = (twoPi * f0) / fs;
        const float alpha = sinFloat(w0) / (q + q);
        const float a0 = 1.0f + alpha / A;
        b0 = (1.0f + alpha * A) / a0;
        b1 = (cosFloat(w0) * -2.0f) / a0;
        b2 = (1.0f - alpha * A) / a0;
        a1 = (cosFloat(w0) * -2.0f) / a0;
        a2 = (1.0f - alpha / A) / a0;
    }

    // Pass-through coefficients; the state is kept.
    void flat()
    {
        b0 = 1.0f;
        b1 = 0.0f;
        b2 = 0.0f;
        a1 = 0.0f;
        a2 = 0.0f;
    }

    // True when both poles lie strictly inside the unit circle (the
    // stability triangle of a second-order denominator). False for NaN.
    bool stable() const
    {
        return fabsf(a2) < 1.0f && fabsf(a1) < 1.0f + a2;
    }

    float process(float x)
    {
        const float y = b0 * x + z1;
        z1 = (b1 * x - a1 * y) + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

}  // namespace morvek
