// The small files Linux tells a process about itself in (/proc, /sys):
// their text, and a number at its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The text of the file at path, up to size - 1 bytes, in text; empty when
// it cannot be read.
std::string_view read_small_file(const char* path, char* text, std::size_t size);

// A decimal number at the start of text, checked against overflow; false
// when there is none, or it does not fit.
bool parse_number(std::string_view text, std::uint64_t& value);

}  // namespace platform
