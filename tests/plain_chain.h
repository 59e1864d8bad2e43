// The effect written out in its plainest scalar form, one frame at a time,
// with no guard of any kind: the reference the module's output is held
// against, bit for bit, on ordinary input. Its maths functions are the
// definitions: the module's own sine, cosine and power (held against the C
// library by their own exhaustive test) and the tests' reference tanh.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/tuning_math.h"
#include "tanh_oracle.h"

namespace plain {

struct Section {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

    void peak(float fs, float f0, float Q, float G)
    {
        float A = morvek::pow10Float(G / 40.0f);
        float w0 = (6.2831855f * f0) / fs;
        float alpha = morvek::sinFloat(w0) / (Q + Q);
        float a0 = 1.0f + alpha / A;
        b0 = (1.0f + alpha * A) / a0;
        b1 = (morvek::cosFloat(w0) * -2.0f) / a0;
        b2 = (1.0f - alpha * A) / a0;
        a1 = (morvek::cosFloat(w0) * -2.0f) / a0;
        a2 = (1.0f - alpha / A) / a0;
    }

    float run(float x)
    {
        float y = b0 * x + z1;
        z1 = (b1 * x - a1 * y) + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

inline float shaper(float x, float drive)
{
    float a = x * drive;
    float a2 = a * a;
    float a3 = a2 * a;
    float a5 = a3 * a2;
    float y = ((0.45f * a2 + a) + 0.25f * a3) + 0.08f * a5;
    if (y > 1.0f) y = 1.0f;
    if (y < -1.0f) y = -1.0f;
    return y;
}

struct Effect {
    float rate = 44100.0f;
    float env = 0.0f;
    Section p1L, p2L, p3L, p1R, p2R, p3R, tL, tR;

    void retune()
    {
        p1L.peak(rate, 1100.0f, 1.0f, 6.0f);
        p2L.peak(rate, 2700.0f, 0.8f, 5.0f);
        p3L.peak(rate, 4300.0f, 1.0f, 3.0f);
        tL.peak(rate, 6200.0f, 0.6f, 5.0f);
        p1R = p1L;
        p2R = p2L;
        p3R = p3L;
        tR = tL;
    }

    void open() { retune(); }
    void setRate(float fs)
    {
        rate = fs;
        retune();
    }

    void frame(float inL, float inR, float& outL, float& outR)
    {
        float L = inL, R = inR;
        float level = 0.5f * (fabsf(L) + fabsf(R));
        env = env + (level - env) * 0.001f;
        if (env < 0.0f) env = 0.0f;
        if (env > 1.0f) env = 1.0f;
        float drive = (env * 6.0f + 1.0f) + (env * env) * 4.0f;
        L = p3L.run(p2L.run(p1L.run(L)));
        R = p3R.run(p2R.run(p1R.run(R)));
        L = shaper(L, drive);
        R = shaper(R, drive);
        float blend = 0.7f * env;
        float turboLeft = tL.run(L);
        float turboRight = tR.run(R);
        L = turboLeft * blend + (1.0f - blend) * L;
        R = turboRight * blend + (1.0f - blend) * R;
        float gain = env * 0.8f + 1.0f;
        L = L * gain;
        R = R * gain;
        outL = oracle::tanhf(L * 0.8f);
        outR = oracle::tanhf(R * 0.8f);
    }

    void run(int64_t n, const float* inL, const float* inR, float* outL, float* outR)
    {
        for (int64_t i = 0; i < n; ++i)
            frame(inL[i], inR[i], outL[i], outR[i]);
    }
};

}  // namespace plain
