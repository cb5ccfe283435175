/*
 * Passes the buffered input to a block scanner, one whole buffer per call, preferring AVX2 where
 * the processor has it.
 */
#include "builder/scan_wide.h"

#include "textio/text_input.h"

namespace builder {

#if QUIPSCAN_HAVE_AVX2
bool avx2_runs()
{
    // All three are tested, since AVX2 support does not by itself imply the other two.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}
#endif

block_scanner best_block_scanner()
{
#if QUIPSCAN_HAVE_AVX2
    if (avx2_runs()) {
        return scan_block_avx2;
    }
#endif
    return scan_block_portable;
}

void scan_text_blocks(scan_state& state, block_scanner scan_block)
{
    using textio::text_input;
    while (text_input.next != text_input.end || textio::refill_text_input()) {
        const bool ended =
            scan_block(text_input.next, static_cast<std::size_t>(text_input.end - text_input.next), state);
        if (ended) {
            textio::end_text_input();
            return;
        }
        // Marks the buffer as used up; otherwise the loop would scan the same bytes again instead
        // of refilling.
        text_input.next = text_input.end;
    }
}

void scan_text_wide(scan_state& state)
{
    scan_text_blocks(state, best_block_scanner());
}

}  // namespace builder
