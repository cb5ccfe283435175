// The block scanner for any processor: masks built eight bytes at a time,
// for the chunks that hold a percent sign or a Ctrl-Z; the others are only
// counted.
#include <bit>
#include <cstdint>
#include <cstring>

#include "builder/scanners/block.h"
#include "builder/scanners/byte_lanes.h"
#include "builder/scanners/chunk.h"

namespace builder {

namespace {

using lanes::any_equal;
using lanes::equal_high_bits;
using lanes::lane_sum;
using lanes::load_word;

// Bit k set where byte k of word equals c.
std::uint64_t equal_bytes(std::uint64_t word, unsigned char c)
{
    return ((equal_high_bits(word, c) >> 7) * 0x0102040810204080) >> 56;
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
        stops |= any_equal(word, percent_sign) | any_equal(word, textio::ctrl_z);
        line_feeds += equal_high_bits(word, textio::line_feed) >> 7;
        carriage_returns += equal_high_bits(word, textio::carriage_return) >> 7;
    }
    if (stops != 0) {
        return false;
    }
    const unsigned dropped = lane_sum(carriage_returns);
    state.offset += chunk_size - dropped + lane_sum(line_feeds);
    state.pending_percent = pending_survives(state.pending_percent, dropped == chunk_size);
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
        masks.ctrl_z |= equal_bytes(word, textio::ctrl_z) << (8 * i);
    }
    return masks;
}

}  // namespace

bool scan_block_portable(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines)
{
    // A copy the records written through char pointers cannot alias, so that
    // it stays in registers.
    scan_state local = state;
    bool ended = false;
    for (; size >= chunk_size && !ended; bytes += chunk_size, size -= chunk_size) {
        if (!went_through_quiet_chunk(bytes, local)) {
            ended = scan_chunk<format_record>(classify_portable(bytes), ~std::uint64_t{0}, bytes, local, lines);
        }
    }
    ended = ended || scan_tail<classify_portable, format_record>(bytes, size, local, lines);
    state = local;
    return ended;
}

}  // namespace builder
