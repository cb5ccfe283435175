// One line of the hash file: the offset of a cookie as at least six
// lower-case hexadecimal digits ("%06lx" of the value), then a line end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "textio/line_sink.h"

namespace builder {

inline constexpr std::size_t max_record_digits = 16;
inline constexpr std::size_t max_record_size = max_record_digits + 2;  // and CR LF

// The eight hexadecimal digits of value, most significant first in memory.
[[gnu::always_inline]] inline std::uint64_t hex_digits(std::uint32_t value)
{
    std::uint64_t x = value;  // spread the nibbles out, one to a byte, lowest first
    x = (x | x << 16) & 0x0000ffff0000ffff;
    x = (x | x << 8) & 0x00ff00ff00ff00ff;
    x = (x | x << 4) & 0x0f0f0f0f0f0f0f0f;
    const std::uint64_t letters = ((x + 0x0606060606060606) >> 4) & 0x0101010101010101;
    x += 0x3030303030303030 + letters * ('a' - '0' - 10);
    if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
    }
    return x;
}

// How many digits the record of value has: six at the least, as many as
// 24 bits need.
[[gnu::always_inline]] inline std::size_t record_digits(std::uint64_t value)
{
#if QUIPSCAN_DOS
    // The 80386's bit scan takes 3 clocks a bit: below 4 GiB, comparisons.
    if (value >> 32 == 0) {
        const auto low = static_cast<std::uint32_t>(value);
        return low < 0x1000000 ? 6 : low < 0x10000000 ? 7 : 8;
    }
#endif
    const auto bits = static_cast<std::size_t>(64 - __builtin_clzll(value | 0xffffff));
    return (bits + 3) / 4;
}

// The count lowest digits of value, a digit at a time.
template <class Word> [[gnu::always_inline]] inline void put_digits(Word value, std::size_t count, char* digits)
{
    for (std::size_t i = count; i-- > 0;) {
        digits[i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
}

// Writes the digits of value to digits and returns how many there are.
// All max_record_digits bytes of digits may be written to.
[[gnu::always_inline]] inline std::size_t format_record(std::uint64_t value, char* digits)
{
    const std::size_t count = record_digits(value);
#if QUIPSCAN_DOS
    // In 16-bit code each step on a 64-bit word below is several: a digit at
    // a time, in 32 bits where the value fits.
    if (value >> 32 == 0) {
        put_digits(static_cast<std::uint32_t>(value), count, digits);
        return count;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Drop the leading zeros by shifting them out of the first word.
        if (count <= 8) [[likely]] {
            const std::uint64_t low = hex_digits(static_cast<std::uint32_t>(value)) >> (8 * (8 - count));
            std::memcpy(digits, &low, 8);
        } else {
            const std::uint64_t high = hex_digits(static_cast<std::uint32_t>(value >> 32)) >> (8 * (16 - count));
            const std::uint64_t low = hex_digits(static_cast<std::uint32_t>(value));
            std::memcpy(digits, &high, 8);
            std::memcpy(digits + count - 8, &low, 8);
        }
    } else {
        put_digits(value, count, digits);
    }
    return count;
}

// Puts one record in lines.
//
// These inline functions, like all that the scanners for one instruction
// set use, are always inlined: an out-of-line copy compiled for that set
// could otherwise be the one the linker keeps for every caller.
[[gnu::always_inline]] inline void put_record(textio::line_sink& lines, std::uint64_t value)
{
    char* const digits = textio::begin_lines(lines, max_record_size);
    textio::end_lines(lines, textio::put_line_end(digits + format_record(value, digits)));
}

}  // namespace builder
