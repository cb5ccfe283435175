// The pass over a cookie file that is a regular file, on every core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/rule/state.h"
#include "builder/scanners/table.h"

namespace builder {

// The segments of standard input that the workers take.
struct segment_plan {
    std::uint64_t start;       // the file offset of the first byte of the first segment
    std::uint64_t size;        // the bytes the segments cover: the file's size at the start, less start
    std::size_t segment_size;  // the largest: denser text is taken in smaller ones
    unsigned workers;          // besides the main thread, which writes, and takes segments while it waits
    // The records a slot holds before they go to the writer in parts, at
    // most slot_records_size; 0 for that.
    std::size_t records_room = 0;
    // Whether the writer takes a segment itself while the next to write is
    // not done; the tests turn it off to tell the workers' parts from the
    // writer's spill.
    bool writer_takes_segments = true;
    // The record pages that segments whose records outgrow their slot go
    // on into, at most as many as the run has; the tests take fewer, or
    // none, to see the parts.
    std::size_t record_pages = SIZE_MAX;
    // Whether standard output is written on a thread of its own
    // (write_behind.h), where a processor is left for it.
    bool write_behind = false;
};

// The most workers a plan may have, and a run starts: more make no run
// faster, measured on realistic cookie files and text whose density
// changes, and each takes memory (doc/design.md).
inline constexpr unsigned most_workers = 11;

// What a pass over segments did, for the tests and the fuzz target to
// tell which ways it went.
struct segment_counts {
    std::uint64_t segments;          // written out
    std::uint64_t parts;             // records that outgrew their slot, written out before the rest of their segment
    std::uint64_t smallest;          // segments of the smallest size
    std::uint64_t spilled;           // segments the writer took whose records outgrew their slot
    std::uint64_t pages;             // record pages written out
    std::uint64_t page_waits;        // the times a worker waited for a record page
    std::uint64_t read_ahead;        // segments read while their worker's look-back for another waited
    std::uint64_t written_together;  // the times the writer wrote out more than one done segment at once
    std::uint64_t slots;             // in the ring
    std::uint64_t workers;           // started
};

// Scans the plan's part of standard input in segments, read with positional
// reads by the plan's workers, and writes the records to standard output in
// order; then, unless the text has ended there, the rest of standard input
// block by block, as scan_text_blocks would. Where the system gives no
// memory for even one worker, the whole is read block by block. The file offset of standard
// input is left just past the last byte the text used.
// What it did goes to counts, when given.
void scan_file_segments(scan_state& state, const segment_plan& plan, const scanner& used,
                        segment_counts* counts = nullptr);

}  // namespace builder
