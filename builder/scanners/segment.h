// The two steps over a segment of the file with one instruction set: the
// count of its text, before the state at its start is known, and the scan
// that writes its records once that state is found. Where the count can
// leave notes for the scan (where the stops are, and the offsets there),
// each byte is gone through once, not once to count and again to scan.
#pragma once

#include <cstddef>

#include "builder/scanners/block.h"
#include "builder/scanners/count.h"

namespace builder {

// The largest segment.
inline constexpr std::size_t max_segment_size = std::size_t{128} * 1024;

// What the count of a segment leaves for its scan, laid out as the
// scanners for one instruction set need: for each chunk of 64 bytes at
// most 40 bytes, and a little for the whole. Whoever runs the two steps
// owns it, one for each worker; only the pages the notes take are touched.
struct segment_notes {
    alignas(64) unsigned char storage[max_segment_size / 64 * 40 + 1024];
};

// Counts and scans apart, on any processor: no notes.
inline text_count count_segment_portable(const unsigned char* bytes, std::size_t size, segment_notes& /*notes*/)
{
    return count_text_portable(bytes, size);
}

inline bool scan_segment_portable(const unsigned char* bytes, std::size_t size, const segment_notes& /*notes*/,
                                  scan_state& state, textio::line_sink& lines)
{
    return scan_block_portable(bytes, size, state, lines);
}

inline bool scan_segment_lookup(const unsigned char* bytes, std::size_t size, const segment_notes& /*notes*/,
                                scan_state& state, textio::line_sink& lines)
{
    return scan_block_lookup(bytes, size, state, lines);
}

#if QUIPSCAN_HAVE_AVX2
// Counting notes the stops, which the scan then goes through.
text_count note_segment_avx2(const unsigned char* bytes, std::size_t size, segment_notes& notes);
// The count alone, 32 bytes at a time.
text_count count_text_avx2(const unsigned char* bytes, std::size_t size);
bool scan_noted_avx2(const unsigned char* bytes, std::size_t size, const segment_notes& notes, scan_state& state,
                     textio::line_sink& lines);
#endif

}  // namespace builder
