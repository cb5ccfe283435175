// One line of the hash file: the offset of a cookie as at least six
// lower-case hexadecimal digits ("%06lx" of the value), then a line end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textio/text_output.h"

namespace builder {

inline constexpr std::size_t max_record_digits = 16;

// Writes the digits of value to digits and returns how many there are.
inline std::size_t format_record(std::uint64_t value, char* digits)
{
    constexpr std::size_t min_digits = 6;
    const auto needed = static_cast<std::size_t>((std::bit_width(value) + 3) / 4);
    const std::size_t count = needed > min_digits ? needed : min_digits;
    for (std::size_t i = count; i-- > 0;) {
        digits[i] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    return count;
}

inline void put_record(std::uint64_t value)
{
    char digits[max_record_digits];
    const std::size_t count = format_record(value, digits);
    textio::put_line(textio::text_stream::standard_output, std::string_view(digits, count));
}

}  // namespace builder
