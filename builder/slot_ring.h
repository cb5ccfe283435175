// The ring of slots that the segments of the pass over a file take in turn,
// segment n the slot n modulo the ring's size. A slot carries its segment
// from the worker that scans it to the writer that writes it out, and
// shows the later segments' look-backs what the segment does to the state.
//
// A slot's stages, in its stage word (the segment number times 4 plus the
// stage):
//
// | stage       | the slot is           | set by                                                      |
// | ----------- | --------------------- | ----------------------------------------------------------- |
// | free_for n  | free for segment n    | the writer, once segment n - ring size is written out       |
// | (claimed)   | segment n's worker's  | claim, as the ticket next_claim passes n                    |
// | done n      | the writer's          | the worker, once the records are in it or known too many    |
//
// Threading: the published words are stored by the worker that holds the
// slot and read by any look-back; all the rest is the worker's until it
// sets done, then the writer's until it sets free_for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "builder/scan.h"
#include "builder/segment_effect.h"
#include "builder/waits.h"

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

// What a slot publishes of its segment, in its published word: the segment
// number times 4 plus one of these.
enum published_kind : std::uint64_t { nothing_yet = 0, effect_only = 1, end_state_too = 2 };

enum stage_kind : std::uint64_t { free_for = 0, done = 1 };

constexpr std::uint64_t stage_word(std::uint64_t segment, stage_kind kind)
{
    return segment << 2 | kind;
}

// Room for the records of a realistic segment several times over (one
// line of cookie text a cookie, 9 bytes of records for every 50 of text); a
// segment whose records outgrow it is scanned again by the writer.
inline constexpr std::size_t slot_records_size = std::size_t{12} * 1024;

// Every member is initialized, so that the slots are initialized as the
// program is loaded, to zeros that take no memory until they are used. What
// the look-backs poll, what the writer polls and what the worker writes as
// it scans are on cache lines of their own.
struct segment_slot {
    // The worker's, handed over with done.
    std::uint64_t segment = 0;
    prefix at_end = {};
    segment_end end = segment_end::none;
    std::size_t bytes = 0;      // read of the segment, all of them text unless it ends the text
    std::size_t text_used = 0;  // bytes of the segment the text used, its Ctrl-Z included
    int read_error = 0;
    // The bytes of its records; when they outgrew the slot, the records
    // are not in it, and the writer scans the segment again.
    std::uint64_t records_size = 0;
    bool overflowed = false;

    // For the look-backs, a seqlock: the worker taking the slot stores the
    // new number with nothing_yet, then the effect and later the end state,
    // each followed by its kind in published.
    alignas(64) std::atomic<std::uint64_t> published = 0;
    std::atomic<std::uint64_t> effect = 0;
    std::atomic<std::uint64_t> end_state = 0;
    bell changed;  // rung at each publish, for the look-backs
    // The hand-off between worker and writer: free_for or done.
    alignas(64) std::atomic<std::uint64_t> stage = 0;

    alignas(64) char records[slot_records_size] = {};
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
