/*
 * Synthesises the clip by adding notes and drum hits into one mono track per instrument, then
 * mixing the tracks to stereo. The instruments add to what a track already holds, so overlapping
 * notes sum. One noise generator is shared by the strings, snare and hats, so the order of the
 * calls decides the samples each gets. The riff is scaled to its peak only after mixing, while the
 * sweep has a track of its own and keeps its set levels.
 */
#include "demo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace morvek::host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A linear congruential generator with a fixed seed: demoClip() makes a new one for each clip, so
// the noise repeats from run to run.
class Noise {
public:
    double next()  // uniform in [-1, 1)
    {
        // The unsigned product wraps modulo 2^64, which is the generator's modulus.
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits fit a double exactly; scaled by 2^-52 they span 0 to just under 2, so 1
        // itself is never returned.
        return static_cast<double>(s_ >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    uint64_t s_ = 0x5EED;
};

// A plucked string (Karplus-Strong): a burst of noise circulating through a
// delay line with a gentle low-pass.
void pluck(std::vector<double>& track, size_t start, double freq, double seconds, double amp,
           double decay, Noise& noise)
{
    // The delay is a whole number of samples, so the pitch is approximate: 440 Hz gives 109. freq
    // must not exceed kDemoRate, or the period is 0 and the modulo below divides by zero.
    const size_t period = static_cast<size_t>(kDemoRate / freq);
    std::vector<double> line(period);
    for (double& v : line)
        v = noise.next();
    const size_t n = static_cast<size_t>(seconds * kDemoRate);
    // A note that would run past the end of the track is cut there.
    for (size_t i = 0; i < n && start + i < track.size(); ++i) {
        const size_t k = i % period;
        const double out = line[k];
        // Averaging with the next slot dulls the tone a little on each lap, and decay lowers its
        // level. High notes have shorter laps, so they die away sooner at the same decay.
        line[k] = decay * 0.5 * (line[k] + line[(k + 1) % period]);
        track[start + i] += amp * out;
    }
}

void kick(std::vector<double>& track, size_t start, double amp)
{
    double phase = 0;
    for (size_t i = 0; i < kDemoRate / 3 && start + i < track.size(); ++i) {
        const double t = static_cast<double>(i) / kDemoRate;
        // The pitch falls from 135 Hz towards 45 Hz, so the phase is summed step by step;
        // multiplying the current frequency by t would give a different glide.
        phase += 2 * kPi * (45.0 + 90.0 * std::exp(-t * 30.0)) / kDemoRate;
        track[start + i] += amp * std::sin(phase) * std::exp(-t * 9.0);
    }
}

void snare(std::vector<double>& track, size_t start, double amp, Noise& noise)
{
    for (size_t i = 0; i < kDemoRate / 5 && start + i < track.size(); ++i) {
        const double t = static_cast<double>(i) / kDemoRate;
        // The pitch is constant here, so the phase can come straight from t.
        const double body = std::sin(2 * kPi * 185.0 * t) * std::exp(-t * 25.0);
        track[start + i] += amp * (0.6 * noise.next() * std::exp(-t * 18.0) + 0.4 * body);
    }
}

void hat(std::vector<double>& track, size_t start, double amp, Noise& noise)
{
    double prev = 0;
    for (size_t i = 0; i < kDemoRate / 20 && start + i < track.size(); ++i) {
        const double t = static_cast<double>(i) / kDemoRate;
        const double x = noise.next();
        // Halving keeps the difference of two values in [-1, 1) within -1 to 1.
        track[start + i] += amp * (x - prev) * 0.5 * std::exp(-t * 60.0);  // a first difference: bright
        prev = x;
    }
}

}  // namespace

std::vector<float> demoClip()
{
    const double riffSeconds = 5.0, sweepSeconds = 3.0;
    const size_t riff = static_cast<size_t>(riffSeconds * kDemoRate);
    const size_t total = riff + static_cast<size_t>(sweepSeconds * kDemoRate);
    // Every track has the full length, so the riff's last notes can ring on into the start of the
    // sweep.
    std::vector<double> bass(total), guitar(total), drums(total), hats(total), sweep(total);
    Noise noise;

    // 120 beats a minute: an eighth note is a quarter of a second.
    const size_t eighth = kDemoRate / 4;
    static const double bassLine[] = {41.20, 41.20, 49.00, 41.20, 55.00, 41.20, 49.00, 36.71};
    static const double chords[][3] = {{164.81, 246.94, 329.63}, {196.00, 293.66, 392.00},
                                       {220.00, 329.63, 440.00}, {146.83, 220.00, 293.66}};
    // 240000 samples in steps of 12000 make 20 steps: the bass line wraps after 8, and the four
    // chords, one every 4 steps, come round to the first again at step 16.
    for (size_t step = 0; step * eighth < riff; ++step) {
        const size_t at = step * eighth;
        // At 0.3 s each bass note overlaps the next, which starts after 0.25 s.
        pluck(bass, at, bassLine[step % 8], 0.3, 0.45, 0.996, noise);
        if (step % 4 == 0)
            for (int v = 0; v < 3; ++v)  // a strummed chord, each string a little later
                pluck(guitar, at + static_cast<size_t>(v) * 240, chords[(step / 4) % 4][v], 1.0, 0.18,
                      0.998, noise);
        if (step % 4 == 0)
            kick(drums, at, 0.5);
        if (step % 4 == 2)
            snare(drums, at, 0.3, noise);
        hat(hats, at, 0.25, noise);
    }

    // The sweep, 100 Hz to 8 kHz twice: first at -20 dBFS, then at -3 dBFS.
    const size_t half = (total - riff) / 2;
    double phase = 0;
    for (size_t i = 0; i < total - riff; ++i) {
        const size_t j = i % half;
        // The exponential rise gives each octave the same time: halfway through a pass the
        // frequency is about 894 Hz, not 4050 Hz.
        const double f = 100.0 * std::pow(80.0, static_cast<double>(j) / static_cast<double>(half));
        phase += 2 * kPi * f / kDemoRate;
        const double level = i < half ? std::pow(10.0, -20.0 / 20) : std::pow(10.0, -3.0 / 20);
        // Ramps over 480 samples (10 ms) at both ends of each pass, so that neither the jump in
        // level nor the fall back to 100 Hz clicks.
        const double fade = std::min(1.0, static_cast<double>(std::min(j, half - j)) / (0.01 * kDemoRate));
        sweep[riff + i] = level * fade * std::sin(phase);
    }

    std::vector<double> left(total), right(total);
    double riffPeak = 0;
    for (size_t i = 0; i < total; ++i) {
        // Bass and drums sit in the middle, the guitar leans left and the hats lean right.
        left[i] = bass[i] + drums[i] + 0.8 * guitar[i] + 0.4 * hats[i];
        right[i] = bass[i] + drums[i] + 0.5 * guitar[i] + 0.8 * hats[i];
        // One peak over both channels gives them one gain, which keeps the stereo balance.
        riffPeak = std::max({riffPeak, std::fabs(left[i]), std::fabs(right[i])});
    }
    // The riff peaks at -3 dBFS, like the loud sweep.
    const double riffGain = riffPeak > 0 ? std::pow(10.0, -3.0 / 20) / riffPeak : 1.0;
    std::vector<float> out(total * 2);
    for (size_t i = 0; i < total; ++i) {
        out[2 * i] = static_cast<float>(riffGain * left[i] + sweep[i]);
        out[2 * i + 1] = static_cast<float>(riffGain * right[i] + sweep[i]);
    }
    return out;
}

}  // namespace morvek::host
