#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace guitarfx {

// Sets flush-to-zero and denormals-are-zero for the current thread for one block, and restores the
// previous mode. The caller of a block takes one; effects need not.
class DenormalGuard {
public:
    DenormalGuard() {
#if defined(__SSE__) || defined(__x86_64__)
        previous = _mm_getcsr();
        _mm_setcsr(previous | 0x8040u); // FTZ (bit 15) | DAZ (bit 6)
#endif
    }
    ~DenormalGuard() {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(previous);
#endif
    }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned int previous = 0;
};

} // namespace guitarfx
