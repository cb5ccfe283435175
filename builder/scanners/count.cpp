/*
 * Sums LFs less CRs in batches of up to 2040 bytes, leaving the batch that holds a Ctrl-Z, or the
 * last few bytes, to finish_text_count.
 */
#include "builder/scanners/count.h"

#include <algorithm>

#include "builder/scanners/byte_lanes.h"
#include "textio/text_rules.h"

namespace builder {

text_count count_text_portable(const unsigned char* bytes, std::size_t size)
{
    const unsigned char* const start = bytes;
    std::int64_t total = 0;
    while (size >= 8) {
        // A byte lane counts up to 255 before it would carry.
        const std::size_t words = std::min<std::size_t>(size / 8, 255);
        std::uint64_t line_feeds = 0;
        std::uint64_t carriage_returns = 0;
        std::uint64_t ctrl_z = 0;
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint64_t word = lanes::load_word(bytes + 8 * i);
            line_feeds += lanes::equal_high_bits(word, textio::line_feed) >> 7;
            carriage_returns += lanes::equal_high_bits(word, textio::carriage_return) >> 7;
            ctrl_z |= lanes::any_equal(word, textio::ctrl_z);
        }
        if (ctrl_z != 0) {
            // The lane counts of this batch are not yet in total, so going through its bytes again
            // counts none twice.
            return finish_text_count(start, bytes, 8 * words, total);  // the text ends in these words
        }
        // Eight lanes of 255 make 2040, too much for the single byte lane_sum returns; the signed
        // cast lets a surplus of CRs go negative.
        total += static_cast<std::int64_t>(lanes::full_lane_sum(line_feeds)) - lanes::full_lane_sum(carriage_returns);
        bytes += 8 * words;
        size -= 8 * words;
    }
    return finish_text_count(start, bytes, size, total);
}

}  // namespace builder
