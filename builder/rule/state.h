// The rule of the index: where each cookie begins.
//
// The offset counts bytes of the cookie file as stored, where every line
// end is CR LF: one per character the text input delivers and one more per
// LF, for the CR the input removed. Two percent signs in a row make a
// separator, paired strictly from left to right; the cookie after it
// begins three bytes after the second one, past the CR LF ending its line.
#pragma once

#include <cstdint>

#include "builder/rule/record.h"
#include "textio/text_rules.h"

namespace builder {

inline constexpr unsigned char percent_sign = '%';

struct scan_state {
    std::uint64_t offset;  // the stored offset of the next character
    bool pending_percent;  // the last character was an unpaired percent sign
};

// Separator's second percent sign to the start of the next cookie.
inline constexpr std::uint64_t separator_tail = 3;

// The records go to lines.
[[gnu::always_inline]] inline void take_char(scan_state& state, unsigned char c, textio::line_sink& lines)
{
    if (c == textio::line_feed) {
        ++state.offset;
    }
    if (c == percent_sign) {
        if (state.pending_percent) {
            put_record(lines, state.offset + separator_tail);
        }
        state.pending_percent = !state.pending_percent;
    } else {
        state.pending_percent = false;
    }
    ++state.offset;
}

// A pending percent sign survives only CRs, which the input drops: any
// other character pairs with it or ends it. only_crs tells whether the
// bytes since it are all CRs (or none).
[[gnu::always_inline]] constexpr bool pending_survives(bool pending_percent, bool only_crs)
{
    return pending_percent && only_crs;
}

}  // namespace builder
