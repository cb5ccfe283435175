/*
 * Keeps the table of scanners and picks the first whose runs() returns true, so table order is
 * order of preference.
 */
#include "builder/scanners.h"

#include <algorithm>
#include <iterator>

namespace builder {

namespace {

bool runs_everywhere()
{
    return true;
}

// The portable entry must stay last: it accepts every processor, so any entry after it would never
// be chosen.
constexpr scanner table[] = {
#if QUIPSCAN_HAVE_AVX2
    {"avx2", avx2_runs, scan_block_avx2, note_segment_avx2, scan_noted_avx2},
#endif
    {"portable", runs_everywhere, scan_block_portable, count_segment_portable, scan_segment_portable},
};

const scanner& choose()
{
    const scanner* const found =
        std::find_if(std::begin(table), std::end(table), [](const scanner& s) { return s.runs(); });
    return found != std::end(table) ? *found : table[std::size(table) - 1];
}

}  // namespace

std::span<const scanner> all_scanners()
{
    return table;
}

const scanner& best_scanner()
{
    // The processor is queried on the first call only; later calls return the same entry.
    static const scanner& best = choose();
    return best;
}

}  // namespace builder
