// What the module allocates and releases, seen by this program's own malloc
// family, which interposes the C library's for the module loaded into it:
// one allocation per instance, released on close, and the entry point's
// answer when memory runs out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host.h"
#include "signals.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
bool failCalloc = false;
bool counting = false;
int allocations = 0, frees = 0;
void* lastAllocated = nullptr;
void* lastFreed = nullptr;

void* counted(void* p)
{
    if (counting && p) {
        ++allocations;
        lastAllocated = p;
    }
    return p;
}
}  // namespace

extern "C" void* malloc(size_t n)
{
    return counted(__libc_malloc(n));
}
extern "C" void* calloc(size_t count, size_t size)
{
    if (failCalloc)
        return nullptr;
    return counted(__libc_calloc(count, size));
}
extern "C" void* realloc(void* p, size_t n)
{
    return counted(__libc_realloc(p, n));
}
extern "C" void free(void* p)
{
    if (counting && p) {
        ++frees;
        lastFreed = p;
    }
    __libc_free(p);
}

TEST(Allocation, EntryPointReturnsNullWhenItCannotAllocate)
{
    Module m(MORVEK_MODULE_PATH);
    failCalloc = true;
    AEffect* e = m.create();
    failCalloc = false;
    EXPECT_EQ(e, nullptr);

    AEffect* ok = m.create();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->magic, kEffectMagic);
    ok->dispatcher(ok, effClose, 0, 0, nullptr, 0.0f);
}

// Each instance is one allocation, and closing it frees that allocation,
// whatever was done with it in between. Only the module's calls are counted.
TEST(Instances, OpenAndCloseCyclesReleaseEverything)
{
    Module m(MORVEK_MODULE_PATH);
    Stereo in = noise(64, 0.5, 33), out(64);
    float* ins[2] = {in.l.data(), in.r.data()};
    float* outs[2] = {out.l.data(), out.r.data()};
    constexpr int kCycles = 2000;
    allocations = frees = 0;
    for (int i = 0; i < kCycles; ++i) {
        counting = true;
        AEffect* e = m.create();
        void* instance = lastAllocated;
        e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
        e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
        if (i % 100 == 0)
            e->processReplacing(e, ins, outs, 64);
        ASSERT_EQ(allocations, i + 1) << "one allocation per instance";
        e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
        counting = false;
        ASSERT_EQ(frees, i + 1) << "close frees the instance";
        ASSERT_EQ(lastFreed, instance);
    }
}
