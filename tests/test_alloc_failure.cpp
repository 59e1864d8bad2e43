// VSTPluginMain when memory runs out: this program's own calloc interposes
// the C library's for the module loaded into it, and fails on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host.h"

namespace {
bool failCalloc = false;
}

extern "C" void* calloc(size_t count, size_t size)
{
    size_t bytes;
    if (failCalloc || __builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    void* p = malloc(bytes);
    if (p)
        std::memset(p, 0, bytes);
    return p;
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
