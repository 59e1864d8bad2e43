// The rates no instance may run at, for every test that hands a rate to the
// chain or to a binding: zeros of both signs, a negative rate, the NaNs and
// both infinities, and for a double, what narrows to none of the usable
// floats (beyond a float's range, which rounds to infinity, or below half
// its smallest subnormal, which rounds to 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

template <class Rate>
Rate signallingNan()
{
    static_assert(sizeof(Rate) == 4 || sizeof(Rate) == 8, "float or double");
    Rate r;
    if constexpr (sizeof(Rate) == 4) {
        const uint32_t bits = 0x7FA00000u;
        std::memcpy(&r, &bits, sizeof r);
    } else {
        const uint64_t bits = 0x7FF4000000000000u;
        std::memcpy(&r, &bits, sizeof r);
    }
    return r;
}

template <class Rate>
std::vector<Rate> unusableRates()
{
    std::vector<Rate> rates = {Rate(0),   -Rate(0),         Rate(-48000), Rate(NAN), -Rate(NAN), signallingNan<Rate>(),
                               Rate(INFINITY), -Rate(INFINITY)};
    if constexpr (sizeof(Rate) == 8)
        for (double r : {1e300, 1e-50, 1e-46, 3.4028236e38})
            rates.push_back(r);
    return rates;
}
