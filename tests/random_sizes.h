// The tests' random numbers: a 64-bit Mersenne twister's, as sizes, so that
// the same seed gives the same cases wherever a size has 64 bits, and the
// arithmetic on them needs no casts where it has 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

class random_sizes {
public:
    using result_type = std::size_t;
    explicit random_sizes(std::uint64_t seed) : engine(seed) {}
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return SIZE_MAX; }
    result_type operator()() { return static_cast<result_type>(engine()); }

private:
    std::mt19937_64 engine;
};
