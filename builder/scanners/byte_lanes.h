// Eight bytes at a time in a 64-bit word, for any processor: which bytes
// equal a given one, and counts kept in byte lanes.
#pragma once

#include <cstdint>
#include <cstring>

namespace builder::lanes {

inline constexpr std::uint64_t low_bytes = 0x0101010101010101;
inline constexpr std::uint64_t low_seven_bits = 0x7f7f7f7f7f7f7f7f;
inline constexpr std::uint64_t high_bits = ~low_seven_bits;

// The high bit of each byte of word that equals c.
inline std::uint64_t equal_high_bits(std::uint64_t word, unsigned char c)
{
    const std::uint64_t x = word ^ (low_bytes * c);
    return ~(((x & low_seven_bits) + low_seven_bits) | x | low_seven_bits);
}

// Not 0 where a byte of word equals c: exact for the word as a whole,
// though not byte by byte.
inline std::uint64_t any_equal(std::uint64_t word, unsigned char c)
{
    const std::uint64_t x = word ^ (low_bytes * c);
    return (x - low_bytes) & ~x & high_bits;
}

// The sum of the eight bytes of lanes, small enough not to carry.
inline unsigned lane_sum(std::uint64_t lanes)
{
    return static_cast<unsigned>((lanes * low_bytes) >> 56);
}

// The sum of the eight bytes of lanes, whatever they hold.
inline unsigned full_lane_sum(std::uint64_t lanes)
{
    constexpr std::uint64_t even_bytes = 0x00ff00ff00ff00ff;
    const std::uint64_t pairs = (lanes & even_bytes) + (lanes >> 8 & even_bytes);  // four sums of two
    return static_cast<unsigned>((pairs * 0x0001000100010001) >> 48);
}

inline std::uint64_t load_word(const unsigned char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return word;
}

}  // namespace builder::lanes
