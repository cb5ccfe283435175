/*
 * Works out what a segment does to the scan state before the state at its start is known. The
 * counter that best_line_end_counter picks is passed to count_effect, which runs it over the bytes
 * before the first Ctrl-Z. A backward walk then finds how the text's last percent signs leave the
 * pending state.
 */
#include "builder/segment_effect.h"

#include <cstring>

#include "builder/byte_lanes.h"
#include "builder/scan_wide.h"
#include "textio/text_rules.h"

namespace builder {

std::int64_t line_feeds_less_crs_portable(const unsigned char* bytes, std::size_t size)
{
    std::int64_t total = 0;
    while (size >= 8) {
        // A byte lane counts up to 255 before it would carry.
        const std::size_t words = size / 8 < 255 ? size / 8 : 255;
        std::uint64_t line_feeds = 0;
        std::uint64_t carriage_returns = 0;
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint64_t word = lanes::load_word(bytes + 8 * i);
            // The shift moves each match from its lane's top bit to the bottom, so a match adds 1.
            line_feeds += lanes::equal_high_bits(word, textio::line_feed) >> 7;
            carriage_returns += lanes::equal_high_bits(word, textio::carriage_return) >> 7;
        }
        total += static_cast<std::int64_t>(lanes::lane_sum(line_feeds)) - lanes::lane_sum(carriage_returns);
        bytes += 8 * words;
        size -= 8 * words;
    }
    for (; size > 0; --size, ++bytes) {
        total += (*bytes == textio::line_feed) - (*bytes == textio::carriage_return);
    }
    return total;
}

line_end_counter best_line_end_counter()
{
#if QUIPSCAN_HAVE_AVX2
    if (avx2_runs()) {
        return line_feeds_less_crs_avx2;
    }
#endif
    return line_feeds_less_crs_portable;
}

segment_effect count_effect(const unsigned char* bytes, std::size_t size, line_end_counter count_line_ends)
{
    const void* const ctrl_z = std::memchr(bytes, textio::end_of_text, size);
    const std::size_t text =
        ctrl_z != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(ctrl_z) - bytes) : size;
    // A line feed counts 2 and a carriage return 0: "a\r\nb" and "a\nb" both give 4. A negative
    // difference wraps, and the unsigned sum still comes out right.
    segment_effect effect = {text + static_cast<std::uint64_t>(count_line_ends(bytes, text)), ctrl_z != nullptr, false,
                             false};
    // The trailing run of percent signs, from the end back.
    for (std::size_t i = text; i-- > 0;) {
        if (bytes[i] == percent_sign) {
            // "a%%%" toggles three times, leaving true.
            effect.odd_run = !effect.odd_run;
        } else if (textio::fate_of(bytes[i]) != textio::byte_fate::dropped) {
            // Stays false when the walk meets no such byte, as a percent sign pending from before
            // then still matters.
            effect.clears_pending = true;
            break;
        }
    }
    return effect;
}

}  // namespace builder
