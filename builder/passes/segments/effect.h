// What a segment of the cookie file does to the state of the pass, found
// from its bytes alone, before the state at its start is known. Effects
// compose left to right, so that the state at the start of any segment is
// that at the start of the file carried through the effects before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/rule/state.h"
#include "builder/scanners/count.h"
#include "textio/text_rules.h"

namespace builder {

struct segment_effect {
    // The stored bytes of its text: one per byte, one more per LF, none
    // per CR, up to the Ctrl-Z that ends the text, if there is one.
    std::uint64_t length;
    bool ends_text;  // the text ends in it: nothing after it counts
    // A pending percent sign leaves it pending only through its trailing run
    // of percent signs (CRs dropped), and only if nothing else stands before
    // that run in it; the run flips it once per percent sign.
    bool clears_pending;  // a character other than a percent sign stands before the run
    bool odd_run;         // the run has an odd number of percent signs
};

inline constexpr segment_effect no_effect = {0, false, false, false};

// first, then second.
constexpr segment_effect then(const segment_effect& first, const segment_effect& second)
{
    if (first.ends_text) {
        return first;
    }
    return {first.length + second.length, second.ends_text, first.clears_pending || second.clears_pending,
            second.clears_pending ? second.odd_run : first.odd_run != second.odd_run};
}

// The state after a segment with this effect, from the state at its start.
constexpr scan_state after(const segment_effect& effect, const scan_state& start)
{
    return {start.offset + effect.length,
            pending_survives(start.pending_percent, !effect.clears_pending) != effect.odd_run};
}

// The state of the pass at a boundary between two segments, and whether
// the text has ended by then.
struct boundary_state {
    scan_state state;
    bool ended;
};

// The same after a segment with this effect: once the text has ended,
// nothing after changes it.
constexpr boundary_state after(const segment_effect& effect, const boundary_state& start)
{
    return start.ended ? start : boundary_state{after(effect, start.state), effect.ends_text};
}

// The effect of size raw bytes whose text is counted.
segment_effect effect_of_count(const unsigned char* bytes, std::size_t size, const text_count& counted);

}  // namespace builder
