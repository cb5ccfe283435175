// The DOS text convention of the standard streams, in one place: what the
// input translation does with each raw byte, byte by byte and 64 at a time,
// and what the output translation puts in front of a line end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace textio {

inline constexpr unsigned char carriage_return = 0x0d;  // dropped wherever it stands
inline constexpr unsigned char line_feed = 0x0a;        // a line end inside the program
inline constexpr unsigned char ctrl_z = 0x1a;           // nothing after it is text

// What the input translation makes of one raw byte.
enum class byte_fate { delivered, dropped, ends_text };

[[gnu::always_inline]] constexpr byte_fate fate_of(unsigned char byte)
{
    if (byte == carriage_return) {
        return byte_fate::dropped;
    }
    if (byte == ctrl_z) {
        return byte_fate::ends_text;
    }
    return byte_fate::delivered;
}

// Hands each of size raw bytes that the rule delivers to take, in order.
// Returns true when a Ctrl-Z among them ends the text; take sees nothing
// from it on.
template <class Take>
[[gnu::always_inline]] inline bool deliver_bytes(const unsigned char* bytes, std::size_t size, Take take)
{
    for (std::size_t i = 0; i < size; ++i) {
        switch (fate_of(bytes[i])) {
        case byte_fate::delivered:
            take(bytes[i]);
            break;
        case byte_fate::dropped:
            break;
        case byte_fate::ends_text:
            return true;
        }
    }
    return false;
}

// The same rule over up to 64 raw bytes at once, bit i standing for byte i.
// `present` marks the bytes that exist, `cr` and `eot` the CRs and Ctrl-Zs
// among them. `delivered` marks the bytes that reach the reader; when
// `ends_text` is set, none of the bytes from the first Ctrl-Z on count.
struct chunk_fate {
    std::uint64_t text;       // present bytes before the first Ctrl-Z
    std::uint64_t delivered;  // the bytes of `text` that are not CRs
    bool ends_text;
};

[[gnu::always_inline]] constexpr chunk_fate fate_of_chunk(std::uint64_t present, std::uint64_t cr, std::uint64_t eot)
{
    eot &= present;
    const std::uint64_t text = eot != 0 ? present & ((eot & (0 - eot)) - 1) : present;
    return {text, text & ~cr, eot != 0};
}

}  // namespace textio
