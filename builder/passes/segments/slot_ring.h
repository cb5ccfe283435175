// The ring of slots that the segments of the pass over a file take in turn,
// segment n the slot n modulo the ring's size. A slot carries its segment
// from the worker that scans it to the writer that writes it out, and
// shows the later segments' look-backs what the segment does to the state.
//
// A slot's stages, in its stage word:
//
// | stage       | the slot is                         | set by                                                |
// | ----------- | ----------------------------------- | ----------------------------------------------------- |
// | free_for n  | free for segment n                  | the writer, once segment n - ring size is written out |
// | claimed n   | segment n's worker's                | the claim, under the lock; the writer after a part    |
// | part n      | the writer's: records that filled   | the worker, whose records outgrew the slot; it waits  |
// |             | the slot, and more to come          | until the writer has written them out                 |
// | done n      | the writer's: the segment's last    | the worker                                            |
// |             | records and how it ends             |                                                       |
//
// Threading, field by field, in the struct below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "builder/passes/segments/effect.h"
#include "builder/passes/segments/waits.h"
#include "builder/rule/state.h"
#include "textio/line_sink.h"

namespace builder {

// How a segment ends the text, if it does.
enum class segment_end { none, ctrl_z, end_of_data, read_failure };

// The state at the end of a segment, and whether the text has ended by then.
struct prefix {
    scan_state state;
    bool ended;
};

// An effect or a prefix in one word, for the look-backs. Offsets stay far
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

constexpr std::uint64_t pack(const prefix& p)
{
    return p.state.offset << 2 | std::uint64_t{p.ended} << 1 | std::uint64_t{p.state.pending_percent};
}

constexpr prefix unpack_prefix(std::uint64_t word)
{
    return {{word >> 2, (word & 1) != 0}, (word >> 1 & 1) != 0};
}

// A slot's two words, its stage and what it has published, each hold a
// segment number and a kind: the number times 4 plus the kind.
enum published_kind : std::uint64_t { nothing_yet = 0, effect_only = 1, end_state_too = 2 };
enum stage_kind : std::uint64_t { free_for = 0, claimed = 1, part = 2, done = 3 };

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
// segment has more. The segments are sized so that their records fill
// three quarters of this at the most at the density of the text just
// scanned; with 90 slots, dense text touches 3 MiB of them.
inline constexpr std::size_t slot_records_size = std::size_t{32} * 1024;

// Every member is initialized, so that the slots are initialized as the
// program is loaded, to zeros that take no memory until they are used. What
// the look-backs poll, what the writer polls and what the worker writes as
// it scans are on cache lines of their own.
struct segment_slot {
    // Set by the claim, under the lock, while the slot is free; read by
    // its worker, and by the writer after part or done.
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;  // the file offset of its first byte
    std::size_t size = 0;      // its bytes, as the file's size at the start has them

    // Set by its worker; the writer's to read after part or done.
    std::size_t bytes = 0;      // read of the segment, all of them text unless it ends the text
    std::size_t text_used = 0;  // bytes of the segment the text used, its Ctrl-Z included
    int read_error = 0;
    segment_end end = segment_end::none;
    prefix at_end = {};
    std::size_t records_size = 0;  // the bytes of records in records
    std::size_t spilled = 0;       // the bytes of records after them in the writer's spill, of a segment it took

    // For the look-backs, a seqlock: the worker taking the slot stores the
    // new number with nothing_yet, then the effect and later the end state,
    // each followed by its kind in published. Stored by the worker, read
    // by any look-back.
    alignas(64) std::atomic<std::uint64_t> published = 0;
    std::atomic<std::uint64_t> effect = 0;
    std::atomic<std::uint64_t> end_state = 0;
    bell changed;  // rung at each publish, for the look-backs
    // The hand-off between claim, worker and writer: the stage above.
    alignas(64) std::atomic<std::uint64_t> stage = 0;
    bell part_written;  // rung by the writer once a part is written out, for the worker

    // The worker's while claimed, the writer's at part and done; room past
    // the slot's size for the lines a scanner puts at once.
    alignas(64) char records[slot_records_size + textio::max_lines_size] = {};
};
static_assert(std::is_standard_layout_v<segment_slot>);

// The seqlock's first step, as a worker takes the slot for segment.
void take_for(segment_slot& slot, std::uint64_t segment);
// Stores the effect or the end state, then its kind, and wakes the
// look-backs waiting for it.
void publish_effect(segment_slot& slot, const segment_effect& effect);
void publish_end_state(segment_slot& slot, const prefix& end);

// What the seqlock of a slot tells of a segment when it is read.
enum class slot_found {
    not_yet,    // the slot has not published the segment's effect yet (or holds an earlier one)
    reused,     // the segment has been written out and the slot taken by a later one
    effect,     // the segment's effect, in value
    end_state,  // the segment's end state, in value
};

struct slot_reading {
    slot_found found;
    std::uint64_t value;  // the effect or the end state, packed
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
