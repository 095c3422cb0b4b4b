#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <vector>

namespace guitarfx {

// Allocator giving 32-byte aligned storage, so the spectral engine's loops can use 8-wide loads.
template <typename T>
struct AlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{32};

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(::operator new(count * sizeof(T), alignment));
    }
    void deallocate(T* memory, std::size_t) noexcept { ::operator delete(memory, alignment); }

    template <typename U>
    bool operator==(const AlignedAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// Complex values of the spectral engine: two floats, real part first.
using SpectralComplex = std::complex<float>;

} // namespace guitarfx
