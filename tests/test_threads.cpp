// Instances processed at the same time on several threads give exactly what
// each gives alone. Built with ThreadSanitizer in CI, where any state shared
// between instances is reported as a race.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "host.h"
#include "signals.h"

namespace {

struct Job {
    float rate;
    Stereo input;
    int32_t block;
};

Stereo renderAlone(const Module& m, const Job& job)
{
    Plugin p(m);
    p.start(job.rate);
    return p.render(job.input, fixedBlocks(job.block));
}

}  // namespace

TEST(Threads, ConcurrentInstancesMatchTheirSoloRenders)
{
    Module m(MORVEK_MODULE_PATH);
    const float rates[] = {44100, 48000, 96000, 22050};
    std::vector<Job> jobs;
    for (int i = 0; i < 8; ++i)
        jobs.push_back({rates[i % 4], music(40000, rates[i % 4], 0.3 + 0.3 * i, 100 + i), 64 << (i % 4)});

    std::vector<Stereo> solo;
    for (const Job& job : jobs)
        solo.push_back(renderAlone(m, job));

    std::vector<Stereo> together(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] { together[i] = renderAlone(m, jobs[i]); });
    for (std::thread& t : threads)
        t.join();

    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(std::memcmp(together[i].l.data(), solo[i].l.data(), solo[i].size() * 4), 0) << i;
        EXPECT_EQ(std::memcmp(together[i].r.data(), solo[i].r.data(), solo[i].size() * 4), 0) << i;
    }
}
