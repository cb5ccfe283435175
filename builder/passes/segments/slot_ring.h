// The ring of slots that the segments of the pass over a file take in turn,
// segment n the slot n modulo the ring's size. A slot carries its segment
// from the worker that scans it to the writer that writes it out, and
// shows the later segments' look-backs what the segment does to the state.
//
// A slot's stages, in its stage word:
//
// | stage       | the slot is                         | set by (builder/passes/segments/pass.cpp)              |
// | ----------- | ----------------------------------- | ------------------------------------------------------ |
// | free_for n  | free for segment n                  | the writer, once segment n - ring size is written out  |
// |             |                                     | (free_slots)                                           |
// | scanning n  | segment n's worker's, who scans it  | the claim that took the ticket (try_claim); the writer |
// |             |                                     | once a part is written out (hand_back_part)            |
// | part n      | the writer's: records that filled   | the worker, whose records outgrew the slot and the     |
// |             | the slot and its pages, and more to | record pages it could have (hand_over_part); it waits  |
// |             | come                                | until the writer has written them out                  |
// | done n      | the writer's: the segment's last    | the worker (hand_to_writer)                            |
// |             | records and how it ends             |                                                        |
//
// Threading, field by field, in the struct below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "builder/passes/segments/effect.h"
#include "builder/passes/segments/text_ending.h"
#include "builder/passes/segments/waits.h"
#include "builder/rule/state.h"
#include "textio/line_sink.h"

namespace builder {

// An effect or a boundary state in one word, for the look-backs. Offsets stay far
// below 2^61: they count at most twice the file's bytes.
constexpr std::uint64_t pack(const segment_effect& e)
{
    return e.length << 3 | std::uint64_t{e.ends_text} << 2 | std::uint64_t{e.clears_pending} << 1 |
           std::uint64_t{e.odd_run};
}

constexpr segment_effect unpack_effect(std::uint64_t word)
{
    return {word >> 3, (word >> 2 & 1) != 0, (word >> 1 & 1) != 0, (word & 1) != 0};
}

constexpr std::uint64_t pack(const boundary_state& b)
{
    return b.state.offset << 2 | std::uint64_t{b.ended} << 1 | std::uint64_t{b.state.pending_percent};
}

constexpr boundary_state unpack_boundary(std::uint64_t word)
{
    return {{word >> 2, (word & 1) != 0}, (word >> 1 & 1) != 0};
}

// A slot's two words, its stage and what it has published, each hold a
// segment number and a kind: the number times 4 plus the kind. What a
// segment has published is named as in Merrill and Garland's decoupled
// look-back: X, nothing yet; A, its aggregate, here the segment's effect;
// P, its inclusive prefix, here the state after it.
enum published_kind : std::uint64_t { not_available = 0, aggregate_available = 1, prefix_available = 2 };
enum stage_kind : std::uint64_t { free_for = 0, scanning = 1, part = 2, done = 3 };

constexpr std::uint64_t slot_word(std::uint64_t segment, std::uint64_t kind)
{
    return segment << 2 | kind;
}

constexpr std::uint64_t segment_of(std::uint64_t word)
{
    return word >> 2;
}

constexpr std::uint64_t kind_of(std::uint64_t word)
{
    return word & 3;
}

// The records a slot holds before they go to the writer, as a part if the
// segment has more: with the batch of lines that may pass it, 32 KiB, so
// that a full slot or page touches a page of memory less than with 32 KiB
// before the batch (a run's peak 0.6 MiB less; doc/design.md). The
// segments are sized so that their records fill three quarters of this at
// the most at the density of the text just scanned; with 77 slots, dense
// text touches 2.5 MiB of them.
inline constexpr std::size_t slot_records_size = std::size_t{32} * 1024 - textio::max_lines_size;

// The most record pages one segment goes on into; past them its records
// go to the writer as a part. A segment of 128 KiB of percent signs gives
// 1.15 MB of records of 16 digits, 41 pages of 28 KiB.
inline constexpr std::size_t most_pages_of_segment = 42;

// The slots are taken as a run starts; the records are left unset, so that
// only what is used of them is touched. What the look-backs poll, what the
// writer polls and what the worker writes as it scans are on cache lines
// of their own.
struct segment_slot {
    // Set by the claim that takes the slot (take_for) while it is free;
    // read by its worker, and by the writer after part or done.
    std::uint64_t segment = 0;
    // Set by the claim that takes the slot, as it places the segment; read
    // by its worker, and by the writer after part or done.
    std::uint64_t offset = 0;  // the file offset of its first byte
    std::size_t size = 0;      // its bytes, as the file's size at the start has them

    // Set by its worker while scanning; read by the writer after part or
    // done, which the stage's store and load order.
    std::size_t size_read = 0;     // the bytes of it read, all of them text unless it ends the text
    text_ending ending = {};       // how it ends the text, if it does
    std::size_t records_size = 0;  // the bytes of records in records
    std::size_t spill_size = 0;    // the bytes of records after them in the writer's spill, of a segment it took
    // The record pages (record_pages.h) its records went on into, in order,
    // after those in records: taken by its worker while scanning, given back
    // by the writer as it writes them out at part and done.
    std::uint16_t pages[most_pages_of_segment] = {};
    std::size_t page_count = 0;
    std::size_t page_waits = 0;  // the times its worker waited for a page
    bool read_ahead = false;     // read while its worker's look-back for the segment before waited

    // For the look-backs, a seqlock: the worker taking the slot stores the
    // new number with not_available, then the effect and later the state
    // after the segment, each followed by its kind in published. Stored by
    // the worker, read by any look-back, and by the writer after done.
    alignas(64) std::atomic<std::uint64_t> published = 0;
    std::atomic<std::uint64_t> effect = 0;
    std::atomic<std::uint64_t> state_after = 0;
    bell changed;  // rung at each publish, for the look-backs
    // The hand-off between writer, claim and worker: the stage above,
    // stored by whoever the table says, read by all of them.
    alignas(64) std::atomic<std::uint64_t> stage = 0;
    bell part_written;  // rung by the writer once a part is written out, for the worker

    // Written by the worker while scanning, read by the writer at part and
    // done; space past the slot's size for the lines a scanner puts at once.
    alignas(64) char records[slot_records_size + textio::max_lines_size];
};
static_assert(std::is_standard_layout_v<segment_slot>);

// The seqlock's first step, as a worker takes the slot for segment.
void take_for(segment_slot& slot, std::uint64_t segment);
// Stores the effect or the state after the segment, then its kind, and
// wakes the look-backs waiting for it.
void publish_effect(segment_slot& slot, const segment_effect& effect);
void publish_state_after(segment_slot& slot, const boundary_state& after);

// What the seqlock of a slot tells of a segment when it is read.
enum class slot_found {
    not_available,     // the slot has not published the segment's effect yet (or holds an earlier one)
    reused,            // the segment has been written out and the slot taken by a later one
    aggregate,         // the segment's effect, in value
    inclusive_prefix,  // the state after the segment, in value
};

struct slot_reading {
    slot_found found;
    std::uint64_t value;  // the effect or the state after, packed
};

slot_reading read_slot(const segment_slot& slot, std::uint64_t segment);

// Sequentially consistent, for the waits (see ring): the stage hands over
// what the slot holds.
inline bool stage_is(const segment_slot& slot, std::uint64_t word)
{
    return slot.stage.load(std::memory_order_seq_cst) == word;
}

inline void set_stage(segment_slot& slot, std::uint64_t word)
{
    slot.stage.store(word, std::memory_order_seq_cst);
}

}  // namespace builder
