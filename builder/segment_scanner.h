// The two passes over a segment of the file with one instruction set: the
// first counts its text before the state at its start is known, the second
// writes its records once that state is found. Where the first can leave
// notes for the second (where the stops are, and the offsets there), each
// byte is gone through once, not once to count and again to scan.
#pragma once

#include <cstddef>

#include "builder/scan_wide.h"
#include "builder/segment_effect.h"

namespace builder {

// The largest segment.
inline constexpr std::size_t max_segment_size = std::size_t{128} * 1024;

struct segment_scanner {
    // The first pass, over at most max_segment_size bytes.
    text_counter count_text;
    // The second, over the same bytes, on the same thread, right after the
    // first: it may rely on what the first left behind in that thread.
    block_scanner scan_counted;
    // Any block, for what is read as a stream.
    block_scanner scan_block;
};

// Counts and scans apart, on any processor.
inline constexpr segment_scanner portable_segment_scanner = {count_text_portable, scan_block_portable,
                                                             scan_block_portable};
#if QUIPSCAN_HAVE_AVX2
// Counting notes the stops, which the scan then goes through.
text_count note_text_avx2(const unsigned char* bytes, std::size_t size);
bool scan_noted_avx2(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines);
inline constexpr segment_scanner avx2_segment_scanner = {note_text_avx2, scan_noted_avx2, scan_block_avx2};
#endif

// The fastest this processor runs.
inline segment_scanner best_segment_scanner()
{
#if QUIPSCAN_HAVE_AVX2
    if (avx2_runs()) {
        return avx2_segment_scanner;
    }
#endif
    return portable_segment_scanner;
}

}  // namespace builder
