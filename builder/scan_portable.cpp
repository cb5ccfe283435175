// The block scanner for any processor: masks built eight bytes at a time.
#include <bit>
#include <cstdint>
#include <cstring>

#include "builder/scan_chunk.h"
#include "builder/scan_wide.h"

namespace builder {

namespace {

inline constexpr std::uint64_t low_bytes = 0x0101010101010101;
inline constexpr std::uint64_t low_seven_bits = 0x7f7f7f7f7f7f7f7f;

// Bit k set where byte k of word equals c.
std::uint64_t equal_bytes(std::uint64_t word, unsigned char c)
{
    const std::uint64_t x = word ^ (low_bytes * c);
    const std::uint64_t zero_high_bits = ~(((x & low_seven_bits) + low_seven_bits) | x | low_seven_bits);
    return ((zero_high_bits >> 7) * 0x0102040810204080) >> 56;
}

chunk_masks classify_portable(const unsigned char* bytes)
{
    chunk_masks masks = {0, 0, 0, 0};
    for (std::size_t i = 0; i < chunk_size / 8; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        masks.percent |= equal_bytes(word, percent_sign) << (8 * i);
        masks.line_feed |= equal_bytes(word, textio::line_feed) << (8 * i);
        masks.carriage_return |= equal_bytes(word, textio::carriage_return) << (8 * i);
        masks.end_of_text |= equal_bytes(word, textio::end_of_text) << (8 * i);
    }
    return masks;
}

}  // namespace

bool scan_block_portable(const unsigned char* bytes, std::size_t size, scan_state& state)
{
    return scan_bytes<classify_portable, format_record>(bytes, size, state);
}

}  // namespace builder
