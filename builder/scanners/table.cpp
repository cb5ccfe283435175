#include "builder/scanners/table.h"

#include <algorithm>
#include <iterator>

namespace builder {

#if QUIPSCAN_HAVE_AVX2
bool avx2_runs()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}
#endif

namespace {

bool runs_everywhere()
{
    return true;
}

constexpr scanner table[] = {
#if QUIPSCAN_HAVE_AVX2
    {"avx2", avx2_runs, scan_block_avx2, note_segment_avx2, scan_noted_avx2, count_text_avx2},
#endif
    {"portable", runs_everywhere, scan_block_portable, count_segment_portable, scan_segment_portable,
     count_text_portable},
    // The DOS program's: slower than the others where they run.
    {"lookup", runs_everywhere, scan_block_lookup, count_segment_portable, scan_segment_lookup, count_text_portable},
};

}  // namespace

std::span<const scanner> all_scanners()
{
    return table;
}

// The first that runs: there is one, as the portable one runs everywhere.
// Looked up at each call, a few loads: kept in a static, the choice would
// take a guard from the C++ library for the threads.
const scanner& best_scanner()
{
    return *std::find_if(std::begin(table), std::end(table), [](const scanner& s) { return s.runs(); });
}

}  // namespace builder
