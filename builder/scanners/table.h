// Every scanner of the program, in one table: which exist, and which this
// processor runs best. A new scanner (NEON, say) is added to the table in
// table.cpp and nowhere else; the tests and the fuzz target go through
// the table.
#pragma once

#include <cstddef>
#include <span>

#include "builder/scanners/block.h"
#include "builder/scanners/segment.h"

namespace builder {

struct scanner {
    const char* name;
    bool (*runs)();  // whether this processor has what the scanner is compiled for
    // Any block, for what is read as a stream.
    block_scanner scan_block;
    // The count of a segment's text, over at most max_segment_size bytes
    // (segment.h).
    text_count (*count_text)(const unsigned char* bytes, std::size_t size, segment_notes& notes);
    // The scan of its records, over the same bytes, with the notes the count left.
    bool (*scan_counted)(const unsigned char* bytes, std::size_t size, const segment_notes& notes, scan_state& state,
                         textio::line_sink& lines);
    // The same count, leaving no notes.
    text_count (*count_only)(const unsigned char* bytes, std::size_t size);
};

// Every scanner of this build, the fastest first; the portable one runs
// everywhere, and the one after it, for DOS, too.
std::span<const scanner> all_scanners();

// The fastest this processor runs: the processor is tested once, at the
// first call, and the choice kept.
const scanner& best_scanner();

}  // namespace builder
