// Deterministic test signals: stereo runs of floats, made in double precision
// and rounded once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

struct Stereo {
    std::vector<float> l, r;
    explicit Stereo(size_t n = 0) : l(n), r(n) {}
    size_t size() const { return l.size(); }
    void append(const Stereo& s)
    {
        l.insert(l.end(), s.l.begin(), s.l.end());
        r.insert(r.end(), s.r.begin(), s.r.end());
    }
};

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next()
    {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // Uniform in [-1, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }

private:
    uint64_t s_;
};

inline Stereo noise(size_t n, double amp, uint64_t seed)
{
    Rng rng(seed);
    Stereo s(n);
    for (size_t i = 0; i < n; ++i) {
        s.l[i] = static_cast<float>(amp * rng.uniform());
        s.r[i] = static_cast<float>(amp * rng.uniform());
    }
    return s;
}

inline Stereo constant(size_t n, float left, float right)
{
    Stereo s(n);
    s.l.assign(n, left);
    s.r.assign(n, right);
    return s;
}

// Plucked notes with a few harmonics, a noise hit every half second, and a
// slow level swell: a stand-in for music, peaking near amp.
inline Stereo music(size_t n, double rate, double amp, uint64_t seed)
{
    const double pi = 3.14159265358979323846;
    static const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 329.63};
    Rng rng(seed);
    Stereo s(n);
    const size_t noteLen = static_cast<size_t>(rate * 0.25);
    const size_t hitLen = static_cast<size_t>(rate * 0.5);
    double f = notes[0];
    for (size_t i = 0; i < n; ++i) {
        const size_t inNote = i % noteLen;
        if (inNote == 0)
            f = notes[rng.next() % 6];
        const double t = static_cast<double>(inNote) / rate;
        double v = 0.0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin(2 * pi * f * h * t) * std::exp(-t * (4.0 + 3.0 * h)) / h;
        const double hitT = static_cast<double>(i % hitLen) / rate;
        const double hit = std::exp(-hitT * 30.0);
        const double swell = 0.55 + 0.45 * std::sin(2 * pi * 0.3 * static_cast<double>(i) / rate);
        const double nl = rng.uniform() * hit, nr = rng.uniform() * hit;
        s.l[i] = static_cast<float>(amp * swell * (0.6 * v + 0.4 * nl));
        s.r[i] = static_cast<float>(amp * swell * (0.5 * v + 0.5 * nr));
    }
    return s;
}

// An exponential sine sweep from f0 to f1 Hz, the right channel a quarter
// cycle behind the left.
inline Stereo sweep(size_t n, double rate, double f0, double f1, double amp)
{
    const double pi = 3.14159265358979323846;
    Stereo s(n);
    const double T = static_cast<double>(n) / rate;
    const double k = std::log(f1 / f0);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2 * pi * f0 * T / k * (std::exp(t / T * k) - 1.0);
        s.l[i] = static_cast<float>(amp * std::sin(phase));
        s.r[i] = static_cast<float>(amp * std::cos(phase));
    }
    return s;
}

// The signal scaled so that its largest magnitude is exactly peak.
inline Stereo normalised(Stereo s, float peak)
{
    float m = 0;
    for (size_t i = 0; i < s.size(); ++i)
        m = std::max({m, std::fabs(s.l[i]), std::fabs(s.r[i])});
    for (size_t i = 0; i < s.size(); ++i) {
        s.l[i] = std::min(peak, std::max(-peak, s.l[i] / m * peak));
        s.r[i] = std::min(peak, std::max(-peak, s.r[i] / m * peak));
    }
    return s;
}

struct NamedSignal {
    std::string name;
    Stereo signal;
};

// The ordinary signals exactness is checked on: quiet, loud, clipped far past
// full scale, constant, and a burst followed by a long silent tail.
inline std::vector<NamedSignal> ordinarySignals(double rate, size_t n)
{
    std::vector<NamedSignal> v;
    v.push_back({"quiet", music(n, rate, 0.01, 1)});
    v.push_back({"loud", music(n, rate, 1.0, 2)});
    Stereo clipped = music(n, rate, 6.0, 3);
    v.push_back({"clipped", clipped});
    v.push_back({"constant", constant(n, 0.5f, -0.25f)});
    Stereo tail = noise(n / 8, 1.0, 4);
    tail.append(Stereo(n - n / 8));
    v.push_back({"burst_then_silence", tail});
    Stereo sw = sweep(n, rate, 20.0, rate * 0.45, 0.9);
    v.push_back({"sweep", sw});
    return v;
}
