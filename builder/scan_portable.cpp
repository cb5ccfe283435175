// The block scanner for any processor: masks built eight bytes at a time,
// for the chunks that hold a percent sign or a Ctrl-Z; the others are only
// counted.
#include <bit>
#include <cstdint>
#include <cstring>

#include "builder/scan_chunk.h"
#include "builder/scan_wide.h"

namespace builder {

namespace {

inline constexpr std::uint64_t low_bytes = 0x0101010101010101;
inline constexpr std::uint64_t low_seven_bits = 0x7f7f7f7f7f7f7f7f;
inline constexpr std::uint64_t high_bits = ~low_seven_bits;

// The high bit of each byte of word that equals c.
std::uint64_t equal_high_bits(std::uint64_t word, unsigned char c)
{
    const std::uint64_t x = word ^ (low_bytes * c);
    return ~(((x & low_seven_bits) + low_seven_bits) | x | low_seven_bits);
}

// Bit k set where byte k of word equals c.
std::uint64_t equal_bytes(std::uint64_t word, unsigned char c)
{
    return ((equal_high_bits(word, c) >> 7) * 0x0102040810204080) >> 56;
}

// Not 0 where a byte of word equals c: exact for the word as a whole,
// though not byte by byte.
std::uint64_t any_equal(std::uint64_t word, unsigned char c)
{
    const std::uint64_t x = word ^ (low_bytes * c);
    return (x - low_bytes) & ~x & high_bits;
}

// The sum of the eight bytes of lanes, small enough not to carry.
unsigned lane_sum(std::uint64_t lanes)
{
    return static_cast<unsigned>((lanes * low_bytes) >> 56);
}

std::uint64_t load_word(const unsigned char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return word;
}

// A chunk that holds no percent sign and no Ctrl-Z only moves the offset
// on, and ends a pending percent sign unless it is all CRs: that is done
// here, on counts rather than masks. Returns false for any other chunk.
bool went_through_quiet_chunk(const unsigned char* bytes, scan_state& state)
{
    std::uint64_t stops = 0;
    std::uint64_t line_feeds = 0;  // byte lanes, a count of up to 8 in each
    std::uint64_t carriage_returns = 0;
    for (std::size_t i = 0; i < chunk_size / 8; ++i) {
        const std::uint64_t word = load_word(bytes + 8 * i);
        stops |= any_equal(word, percent_sign) | any_equal(word, textio::end_of_text);
        line_feeds += equal_high_bits(word, textio::line_feed) >> 7;
        carriage_returns += equal_high_bits(word, textio::carriage_return) >> 7;
    }
    if (stops != 0) {
        return false;
    }
    const unsigned dropped = lane_sum(carriage_returns);
    state.offset += chunk_size - dropped + lane_sum(line_feeds);
    state.pending_percent = state.pending_percent && dropped == chunk_size;
    return true;
}

chunk_masks classify_portable(const unsigned char* bytes)
{
    chunk_masks masks = {0, 0, 0, 0};
    for (std::size_t i = 0; i < chunk_size / 8; ++i) {
        std::uint64_t word = load_word(bytes + 8 * i);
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
    // A copy the records written through char pointers cannot alias, so that
    // it stays in registers.
    scan_state local = state;
    bool ended = false;
    for (; size >= chunk_size && !ended; bytes += chunk_size, size -= chunk_size) {
        if (!went_through_quiet_chunk(bytes, local)) {
            ended = scan_chunk<format_record>(classify_portable(bytes), ~std::uint64_t{0}, bytes, local);
        }
    }
    ended = ended || scan_tail<classify_portable, format_record>(bytes, size, local);
    state = local;
    return ended;
}

}  // namespace builder
