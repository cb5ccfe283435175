// The pass over a regular file on every core. The file is cut into
// segments, taken in order by a pool of workers; each worker reads its
// segment once, with a positional read into a buffer of its own.
//
// The state at the start of a segment (its stored offset and whether a
// percent sign is pending) depends on all the text before it, but only
// through each earlier segment's effect (effect.h), which needs no
// state to count. A worker publishes its segment's effect as soon as it has
// counted it, then finds the state at its start by a decoupled look-back:
// it composes the effects of the segments before it, going back until one
// whose state after it is published, and publishes the state after its own
// in turn. No worker waits for the records of the segments before it; a
// worker whose look-back would wait for a segment still being read reads
// the next one meanwhile, into two record pages of its own, and scans it
// after its own (read_ahead).
//
// The count and the scan are the two steps of a segment scanner
// (builder/scanners/segment.h): with AVX2, counting notes where the stops
// are, so that the scan goes through them alone. How the text ends in a
// segment is decided as it is counted (text_ending.h). The worker formats
// the records into its slot (slot_ring.h), and where they outgrow it, on
// into record pages while any is free (record_pages.h). The main thread is
// the writer: it takes the slots in segment order and copies their records
// out in large pieces, which one more thread, where a processor is left
// for it, writes to standard output while the writer fills the next
// (write_behind.h); between two segments written, while the next is not
// done, it takes a segment itself. Segments
// are as large as the density of the text last written lets their records
// fit a slot: where records come denser than that, they go on into record
// pages, and with none free the worker hands the full slot to the writer
// as a part and waits for it to be written out before it goes on (the
// writer, which cannot wait for itself, spills them). Memory stays bounded
// by the slots and pages, whatever the input; it is taken as the run
// starts (run_memory.h).
//
// Who waits for what (waits.h), each on a bell of its own, and the one
// function that makes each change and rings for it (the table that
// doc/design.md points to):
//
// | who           | waits for                        | sleeps on    | woken by                                   |
// | ------------- | -------------------------------- | ------------ | ------------------------------------------ |
// | a look-back   | an earlier segment's effect, or  | its slot's   | that segment's worker, as it publishes     |
// |               | the state after it               | changed      | (publish_effect, publish_state_after)      |
// | a claim       | the slot of the next segment,    | slot_freed   | the writer, one claimant and only with     |
// |               | free                             |              | none looking (free_slots); a claim that    |
// |               |                                  |              | takes a slot and finds the next one free,  |
// |               |                                  |              | one more (try_claim)                       |
// | a worker      | its part, written out            | its slot's   | the writer (hand_back_part)                |
// |               |                                  | part_written |                                            |
// | a worker      | a record page, or the writer at  | its slot's   | the writer: the earliest segment that      |
// |               | its segment                      | part_written | waits, as it gives pages back              |
// |               |                                  |              | (wake_for_page); the one it moves on to    |
// |               |                                  |              | (move_writer_to)                           |
// | the writer    | the segment it writes next, done | writer_waits | that segment's worker (hand_to_writer,     |
// |               | or a part of it                  |              | hand_over_part)                            |
// | the writer,   | the piece it handed before,      | the writing  | the other (write_behind.h)                 |
// | the writing   | written; a piece to write        | thread's     |                                            |
// | thread        |                                  | changed      |                                            |
// | a new worker  | the other workers started        | gate         | the main thread                            |
// | every wait    | or the end of the run            | its own      | the writer (finish_run), every bell        |
//
// Each stage of a slot (slot_ring.h) is set by one of these functions
// alone, with its ring after it; the writer, which waits only for the
// segment it writes next, is rung by every change of that segment's stage
// to done or part, and never left asleep with work to do.
//
// No record is lost or put out of order: a segment's records are in its
// slot, then in the pages the slot names, in order, or, for a segment the
// writer took, in its spill. The writer writes the slot's and the pages'
// at each part (write_records, then hand_back_part) and all of them at
// done (write_segment), segment by segment; a worker fills its slot again
// only once the writer has handed it back. What finish_run leaves unwritten
// is past the end of the text, or after standard output failed.
#include "builder/passes/segments/pass.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "builder/passes/segments/effect.h"
#include "builder/passes/segments/record_pages.h"
#include "builder/passes/segments/run_memory.h"
#include "builder/passes/segments/slot_ring.h"
#include "builder/passes/segments/text_ending.h"
#include "builder/passes/segments/waits.h"
#include "builder/passes/segments/write_behind.h"
#include "builder/passes/stream.h"
#include "builder/rule/check.h"
#include "platform/system.h"
#include "textio/line_sink.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace builder {

namespace {

// Segments of whole blocks of direct I/O keep every segment's offset
// aligned where the first one is, as a file opened for it reads best.
static_assert(max_segment_size % platform::direct_io_alignment == 0);

// Segments are the plan's size halved up to this many times: 64 KiB down
// to 2 KiB, where records of 7 digits (9 bytes for every 2 percent signs)
// take 9 KiB.
constexpr unsigned most_halvings = 5;

// The writer writes out up to this many segments that are done before it
// frees their slots and looks for a worker to wake, once for them all (its
// gain in doc/design.md); a ring of fewer workers, as many as it has.
constexpr std::uint64_t most_written_at_once = 4;

// The threads' one lock, held for as long as the guard lives.
class threads_lock {
public:
    threads_lock() { platform::lock_threads(); }
    ~threads_lock() { platform::unlock_threads(); }
    threads_lock(const threads_lock&) = delete;
    threads_lock& operator=(const threads_lock&) = delete;
};

// The run, shared by its threads. Each field says who writes it, who
// reads it, and what orders the two.
struct parallel_scan {
    // Written by the main thread before the workers start, read by all
    // after: the start of each thread orders them.
    segment_plan plan;
    scanner scanner_used;      // whose count and scan the threads run
    run_memory memory;         // the slots, buffers, spill and pages
    std::size_t slots_used;    // the ring of slots that the run's segments take in turn
    std::size_t records_room;  // the bytes of records a slot or a page holds before it is full
    scan_state start;

    // Moved on by the claims of every thread (a compare-and-swap), read by
    // the claims and the writer: a ticket, the next segment to take, and
    // where it starts, the plan's bytes placed so far in units (claim_word).
    // Relaxed where only the number matters: what its slot holds comes
    // with the slot's stage.
    std::atomic<std::uint64_t> next_claim = 0;
    std::size_t unit = 1;  // of the placed bytes: every size a segment but the last can have is a multiple
    // The one bound of the claims and the writer: the segments there are to
    // take and write out. Stored by the main thread before the workers
    // start; lowered (lower_segment_count) by the claim that places the
    // segment that reaches the plan's end, and by the worker whose segment
    // ends the text, as no segment after it is needed. Read by every
    // thread; release and acquire, with what the claim knew as it placed
    // the segment, or the worker as it counted it.
    std::atomic<std::uint64_t> segment_count = UINT64_MAX;
    // Set by the writer alone (finish_run), read by every wait: take
    // nothing more and wait for nothing, the text has ended or standard
    // output failed. Sequentially consistent, as every change a bell is
    // rung for.
    std::atomic<bool> finished = false;
    // Opened (1) by the main thread once every worker is started, read by
    // the workers as they start: a new thread often runs first on the
    // processor of the thread that started it, and would hold up the
    // starting of the rest. Release and acquire.
    std::atomic<std::uint32_t> gate = 0;
    // Rung by the writer and by the claims (claim), for the workers that
    // wait for a slot to be freed.
    bell slot_freed;
    // Raised and lowered by the workers looking for the next slot before
    // they sleep, read by the writer: one that looks takes the slot, so the
    // writer need not wake one, at the cost of a call on its way (its gain
    // in doc/design.md). Sequentially consistent: see free_slots.
    std::atomic<unsigned> claimants_looking = 0;
    // Rung by the workers (hand_to_writer, hand_over_part), for the writer
    // alone.
    bell writer_waits;
    // The free record pages: see record_pages.h.
    record_pages pages;
    // Stored by the writer as it moves on to the next segment, read by the
    // workers that wait for a record page: the segment it writes next,
    // whose worker hands a part instead. Sequentially consistent, as the
    // look at the sleepers that follows it.
    std::atomic<std::uint64_t> writing = 0;

    // Written by the writer under the lock, read by a look-back under it:
    // the segments written out, and the state after them.
    std::uint64_t next_write = 0;
    boundary_state after_written;

    // The writer's alone (the main thread's before the workers start, and
    // after they end).
    bool spill_used = false;  // by a segment the writer took, not yet written out
    // The record pages of the run: set up before the workers start.
    std::size_t page_count = 0;
    segment_counts counts = {};
    text_ending ending = {};  // the first a segment written out had: where the text ended, if it did
};

segment_slot& slot_of(const parallel_scan& scan, std::uint64_t segment)
{
    return scan.memory.slots[segment % scan.slots_used];
}

// The size of a segment after halvings of the plan's.
std::size_t halved_size(const parallel_scan& scan, unsigned halvings)
{
    return std::max<std::size_t>(scan.plan.segment_size >> halvings, 1);
}

// The claim word: a ticket in the high half, the units placed before it
// in the low. The units only grow, so a word never comes back.
constexpr std::uint64_t ticket_of(std::uint64_t word)
{
    return word >> 32;
}

constexpr std::uint64_t units_of(std::uint64_t word)
{
    return word & UINT32_MAX;
}

// The unit of the bytes placed for segments of segment_size halved: the
// smallest, when every halving is a multiple of it.
std::size_t placing_unit(std::size_t segment_size)
{
    return segment_size % (std::size_t{1} << most_halvings) == 0 ? segment_size >> most_halvings : 1;
}

// The plan's bytes placed before the word's ticket.
std::uint64_t placed_before(const parallel_scan& scan, std::uint64_t word)
{
    return std::min<std::uint64_t>(units_of(word) * scan.unit, scan.plan.size);
}

// The halvings of the plan's segment size after which a segment of text as
// dense as text bytes giving records bytes of records fills at most three
// quarters of a slot.
unsigned halvings_for(const parallel_scan& scan, std::size_t text, std::uint64_t records)
{
    unsigned halvings = 0;
    while (halvings < most_halvings && (scan.plan.segment_size >> halvings) > 1 &&
           (scan.plan.segment_size >> halvings) * records * 4 > text * std::uint64_t{3} * scan.records_room) {
        ++halvings;
    }
    return halvings;
}

// How a thread sizes the segments it claims: the first of the smallest
// size, each after it as small as the density of the thread's last asks,
// but at most twice as large as that one. Grown a doubling at a time, a
// short stretch of thin text among dense leaves the next segment sized for
// dense text, where it would otherwise be placed as large as thin text
// allows and go on into record pages or parts.
void follow_density(unsigned& halvings, unsigned density)
{
    halvings = std::max(density, halvings == 0 ? 0U : halvings - 1);
}

// Lowers the bound of claims and writer to count, if it is higher.
void lower_segment_count(parallel_scan& scan, std::uint64_t count)
{
    // Release: see segment_count. Relaxed on failure: looked at again.
    std::uint64_t bound = scan.segment_count.load(std::memory_order_relaxed);
    while (count < bound && !scan.segment_count.compare_exchange_weak(bound, count, std::memory_order_release,
                                                                      std::memory_order_relaxed)) {
    }
}

enum class claim_outcome {
    taken,      // segment is the claimant's, placed, its slot scanning
    slot_busy,  // the next segment's slot is not free yet
    none_left,  // every segment there is to take is taken, or the run finished
};

// Takes the next segment if its slot is free, and places it, of the size
// after halvings, the last short; never sleeps. A claimant takes a segment
// only when it can start on it, so that no segment waits for a thread that
// waits for something else. The writer claims so, as it has segments to
// write; a worker through claim, which sleeps.
claim_outcome try_claim(parallel_scan& scan, std::uint64_t& segment, unsigned halvings)
{
    for (;;) {
        // Relaxed: the ticket's slot hands over what it holds with its stage.
        std::uint64_t word = scan.next_claim.load(std::memory_order_relaxed);
        segment = ticket_of(word);
        // Acquire: see segment_count.
        if (segment >= scan.segment_count.load(std::memory_order_acquire) ||
            scan.finished.load(std::memory_order_relaxed)) {
            return claim_outcome::none_left;
        }
        segment_slot& slot = slot_of(scan, segment);
        if (!stage_is(slot, slot_word(segment, free_for))) {
            // A claimant may have taken the ticket looked at, and its slot,
            // since it was read: then the next one's slot may be free.
            // Relaxed: the slot's stage, scanning, was stored after the ticket moved on.
            if (ticket_of(scan.next_claim.load(std::memory_order_relaxed)) != segment) {
                continue;
            }
            return claim_outcome::slot_busy;
        }
        const std::uint64_t offset = placed_before(scan, word);
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(halved_size(scan, halvings), scan.plan.size - offset));
        const std::uint64_t taken = (segment + 1) << 32 | (units_of(word) + (size + scan.unit - 1) / scan.unit);
        // Sequentially consistent when taken, as the writer's store of a
        // stage and its look at the ticket (free_slots): either this sees
        // the slot freed, or the writer sees the segment not taken and
        // wakes a worker for it. Relaxed when not: it is looked at again.
        if (!scan.next_claim.compare_exchange_weak(word, taken, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            continue;
        }
        // The slot taken is free: the segment before in it is written out.
        QUIPSCAN_CHECK(segment < scan.slots_used || slot.segment + scan.slots_used == segment);
        slot.offset = scan.plan.start + offset;
        slot.size = size;
        if (offset + size == scan.plan.size) {
            lower_segment_count(scan, segment + 1);
        }
        take_for(slot, segment);
        set_stage(slot, slot_word(segment, scanning));
        // A freed slot wakes one sleeping worker: if the slot after this
        // one is free too, this claimant wakes another.
        const std::uint64_t next = segment + 1;
        if (stage_is(slot_of(scan, next), slot_word(next, free_for))) {
            ring(scan.slot_freed, waking::one);
        }
        return claim_outcome::taken;
    }
}

// A worker's claim: takes the next segment, sleeping until its slot is
// free; false when there is none to take.
bool claim(parallel_scan& scan, std::uint64_t& segment, unsigned halvings)
{
    for (;;) {
        switch (try_claim(scan, segment, halvings)) {
        case claim_outcome::taken:
            return true;
        case claim_outcome::none_left:
            return false;
        case claim_outcome::slot_busy:
            break;
        }
        // Until the next segment's slot is free (free_slots rings), the
        // segment is taken by another, or none is left to take.
        const std::uint64_t wanted = segment;
        if (!wait_on(
                scan.slot_freed, scan.finished,
                [&] {
                    const std::uint64_t next = ticket_of(scan.next_claim.load(std::memory_order_seq_cst));
                    return next != wanted || stage_is(slot_of(scan, next), slot_word(next, free_for)) ||
                           next >= scan.segment_count.load(std::memory_order_seq_cst);
                },
                &scan.claimants_looking)) {
            return false;
        }
    }
}

// Reads the whole segment of slot unless the data ends or a read fails
// first; returns the bytes read, all of which count, a failure's error in
// error.
std::size_t read_segment(const segment_slot& slot, unsigned char* buffer, int& error)
{
    std::size_t got = 0;
    error = 0;
    while (got < slot.size) {
        const platform::read_result result =
            platform::read_standard_input_at(buffer + got, slot.size - got, slot.offset + got);
        if (result.count < 0) {
            error = result.error;
            break;
        }
        if (result.count == 0) {
            break;
        }
        got += static_cast<std::size_t>(result.count);
    }
    return got;
}

// Count: reads the segment of slot into input and counts it, leaving the
// count's notes in notes, or none where notes is nullptr, and publishes
// its effect.
segment_effect count_segment(parallel_scan& scan, unsigned char* input, segment_notes* notes, segment_slot& slot)
{
    int error = 0;
    slot.size_read = read_segment(slot, input, error);
    const text_count counted = notes != nullptr ? scan.scanner_used.count_text(input, slot.size_read, *notes)
                                                : scan.scanner_used.count_only(input, slot.size_read);
    slot.ending = ending_of(slot.offset, slot.size, slot.size_read, error, counted);
    segment_effect effect = effect_of_count(input, slot.size_read, counted);
    // Whatever ends the text ends it for the segments after this one too.
    effect.ends_text = slot.ending.ends_text();
    publish_effect(slot, effect);
    if (effect.ends_text) {
        lower_segment_count(scan, slot.segment + 1);
    }
    return effect;
}

// A segment a worker reads while its look-back for its own waits on a
// segment before it that is still being read: the next one, placed for
// the density of the worker's last, into two record pages side by side,
// and counted without notes, as the worker's notes hold its own segment's.
// The worker scans it after its own, and gives the pages back then.
struct read_ahead {
    std::uint16_t home = no_page;  // the first of the worker's own two pages, if it has them
    unsigned halvings = 0;         // the worker's, as the look-back starts
    bool taken = false;
    std::uint64_t segment = 0;
    std::uint16_t first_page = no_page;
    segment_effect effect = no_effect;
};

// Takes, reads and counts the next segment into the worker's own two
// pages, where both are free and so is the segment's slot; false, with
// nothing taken, where not.
bool read_next(parallel_scan& scan, read_ahead& ahead)
{
    const std::uint16_t first = ahead.home;
    if (first == no_page || !take_page_pair(scan.pages, first)) {
        return false;
    }
    if (try_claim(scan, ahead.segment, ahead.halvings) != claim_outcome::taken) {
        give_back_page_pair(scan.pages, first);
        return false;
    }
    segment_slot& slot = slot_of(scan, ahead.segment);
    slot.read_ahead = true;
    ahead.taken = true;
    ahead.first_page = first;
    ahead.effect =
        count_segment(scan, reinterpret_cast<unsigned char*>(scan.pages.pages[first].records), nullptr, slot);
    return true;
}

// Look back: the state at the start of segment, from the effects and the
// states after them that the segments before it publish. False when the
// run stopped while it waited. A worker's look-back that would wait reads
// the next segment meanwhile, once, into ahead.
bool look_back(parallel_scan& scan, std::uint64_t segment, boundary_state& start, read_ahead* ahead)
{
    // The look-back goes down to floor, whose start is floor_start.
    std::uint64_t floor = 0;
    boundary_state floor_start = {scan.start, false};
    for (;;) {
        segment_effect before = no_effect;  // of the segments after the one looked at
        std::uint64_t at = segment;
        bool reused = false;
        while (at > floor && !reused) {
            segment_slot& slot = slot_of(scan, at - 1);
            const slot_reading read = read_slot(slot, at - 1);
            switch (read.found) {
            case slot_found::not_available:
                if (ahead != nullptr && !ahead->taken && read_next(scan, *ahead)) {
                    continue;
                }
                // Taken, so counted soon: every segment before a taken one is.
                if (!wait_on(
                        slot.changed, scan.finished,
                        [&] { return read_slot(slot, at - 1).found != slot_found::not_available; }, nullptr,
                        long_looks_before_sleeping)) {
                    return false;
                }
                continue;
            case slot_found::reused:
                reused = true;
                continue;
            case slot_found::inclusive_prefix: {
                start = after(before, unpack_boundary(read.value));
                return true;
            }
            case slot_found::aggregate:
                before = then(unpack_effect(read.value), before);
                --at;
                continue;
            }
        }
        if (!reused) {
            start = after(before, floor_start);
            return true;
        }
        // A segment looked at has been written out, and its slot taken
        // again: from the segments not yet written out, whose slots stay,
        // down to the state after the last one that has been.
        const threads_lock held;
        floor = scan.next_write;
        floor_start = scan.after_written;
    }
}

// Where a segment's scan puts its records: its slot, then, for a worker,
// record pages while any is free, handed to the writer as a part each time
// none is; for the writer, its spill.
struct slot_lines {
    textio::line_sink lines;  // first, so that its drain finds the rest
    parallel_scan* scan;
    segment_slot* slot;
    std::uint64_t parts_size;  // the bytes of the parts that have gone to the writer
    bool finished;             // the run finished while a part waited: the rest is dropped
    bool spilling;             // the writer's records have gone on into its spill
};

// A place of records_room bytes of records and room for one more batch of
// lines, for a line sink that calls drain once it is full.
textio::line_sink records_at(char* records, std::size_t records_room, void (*drain)(textio::line_sink&))
{
    return {records, records + records_room + textio::max_lines_size, records + records_room, drain};
}

// Ends the records of the slot's place that the sink fills now, its own or
// its last page's, at end.
void close_records(parallel_scan& scan, segment_slot& slot, const char* end)
{
    if (slot.page_count == 0) {
        slot.records_size = static_cast<std::size_t>(end - slot.records);
    } else {
        const std::uint16_t page = slot.pages[slot.page_count - 1];
        scan.pages.size[page] = static_cast<std::size_t>(end - scan.pages.pages[page].records);
    }
}

// The bytes of records the slot holds, its own and its pages'.
std::uint64_t records_held(const parallel_scan& scan, const segment_slot& slot)
{
    std::uint64_t held = slot.records_size;
    for (std::size_t i = 0; i < slot.page_count; ++i) {
        held += scan.pages.size[slot.pages[i]];
    }
    return held;
}

// Each change of a slot's stage, and of what the writer writes, with the
// wake-up that goes with it: no change is made but by one of these, so no
// thread that waits for one is left asleep. The waits they end are in the
// table at the top of this file.

// A worker: the segment is scanned, its last records and how it ends are
// the writer's (done).
void hand_to_writer(parallel_scan& scan, segment_slot& slot)
{
    set_stage(slot, slot_word(slot.segment, done));
    ring(scan.writer_waits);  // a ring that finds no sleeper is a load
}

// A worker whose slot and pages are full and can take no more: its records
// go to the writer as a part, and it waits until they are written out;
// false when the run finished first.
bool hand_over_part(parallel_scan& scan, segment_slot& slot)
{
    const std::uint64_t part_word = slot_word(slot.segment, part);
    set_stage(slot, part_word);
    ring(scan.writer_waits);
    return wait_on(
        slot.part_written, scan.finished, [&] { return !stage_is(slot, part_word); }, nullptr,
        long_looks_before_sleeping);
}

// The writer: a part is written out, and its pages given back; the slot is
// its worker's again.
void hand_back_part(segment_slot& slot)
{
    set_stage(slot, slot_word(slot.segment, scanning));
    ring(slot.part_written);
}

// The writer, as it gives pages back: the worker of the earliest segment
// that waits for one, which the writer comes to first, is woken.
void wake_for_page(const parallel_scan& scan)
{
    keep_store_before_load();
    for (std::uint64_t segment = scan.next_write + 1; segment < scan.next_write + scan.slots_used; ++segment) {
        segment_slot& slot = slot_of(scan, segment);
        if (slot.part_written.sleepers.load(std::memory_order_seq_cst) != 0) {
            ring(slot.part_written);
            return;
        }
    }
}

// The writer moves on to segment: its worker, if it waits for a page,
// hands a part now.
void move_writer_to(parallel_scan& scan, std::uint64_t segment)
{
    scan.writing.store(segment, std::memory_order_seq_cst);
    ring(slot_of(scan, segment).part_written);
}

// The writer: the segments from first to before end are written out, and
// their slots free for the segments a ring later, up to the bound. A
// sleeper is woken, the cost of a call, only for the next segment to
// take, and only with no worker looking for a slot. A looker sees these,
// since the stages are stored before the count of lookers is read, and
// the count is lowered before a looker's last look. A slot freed while an
// earlier one is still to be taken is for the claimant that takes that
// one to see, as is each freed slot after the next to take (try_claim).
void free_slots(parallel_scan& scan, std::uint64_t first, std::uint64_t end, std::uint64_t bound)
{
    for (std::uint64_t segment = first; segment < end && segment + scan.slots_used < bound; ++segment) {
        set_stage(slot_of(scan, segment), slot_word(segment + scan.slots_used, free_for));
    }
    keep_store_before_load();
    if (scan.claimants_looking.load(std::memory_order_seq_cst) != 0) {
        return;
    }
    const std::uint64_t next = ticket_of(scan.next_claim.load(std::memory_order_seq_cst));
    if (next >= first + scan.slots_used && next < end + scan.slots_used && next < bound) {
        ring(scan.slot_freed, waking::one);
    }
}

// The writer: every segment is written out, or none more will be; every
// wait ends, and the workers with it.
void finish_run(parallel_scan& scan)
{
    scan.finished.store(true, std::memory_order_seq_cst);
    ring(scan.slot_freed);
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        ring(scan.memory.slots[i].changed);
        ring(scan.memory.slots[i].part_written);
    }
}

// A worker's slot, or its last page, is full: the records go on into a
// free page, or, with none free and none coming, to the writer as a part,
// and once they are written out the slot takes the next ones.
void records_full(textio::line_sink& lines)
{
    slot_lines& sink = *reinterpret_cast<slot_lines*>(&lines);
    segment_slot& slot = *sink.slot;
    parallel_scan& scan = *sink.scan;
    close_records(scan, slot, lines.next);
    while (slot.page_count < most_pages_of_segment && scan.pages.pages != nullptr && !sink.finished) {
        const std::uint16_t page = take_page(scan.pages);
        if (page != no_page) {
            slot.pages[slot.page_count++] = page;
            lines = records_at(scan.pages.pages[page].records, scan.records_room, records_full);
            return;
        }
        // The writer writes this segment next: no page comes back before
        // this one's records go.
        if (slot.segment == scan.writing.load(std::memory_order_seq_cst)) {
            break;
        }
        // Until a page is given back (wake_for_page), or the writer comes
        // to this segment (move_writer_to).
        ++slot.page_waits;
        sink.finished = !wait_on(
            slot.part_written, scan.finished,
            [&] { return slot.segment == scan.writing.load(std::memory_order_seq_cst) || any_page_free(scan.pages); },
            nullptr, long_looks_before_sleeping);
    }
    if (!sink.finished) {
        sink.parts_size += records_held(scan, slot);
        sink.finished = !hand_over_part(scan, slot);
    }
    // The writer has given the pages back, or the run finished and the rest is dropped.
    slot.page_count = 0;
    lines = records_at(slot.records, scan.records_room, records_full);
}

// The writer's slot is full: the rest of the segment it took goes to its
// spill, which holds any segment's records, as the writer cannot wait for
// itself to write a part.
void spill_full(textio::line_sink& lines)
{
    slot_lines& sink = *reinterpret_cast<slot_lines*>(&lines);
    close_records(*sink.scan, *sink.slot, lines.next);
    char* const spill = sink.scan->memory.spill;
    const std::size_t size = sink.scan->memory.spill_size;
    lines = {spill, spill + size, spill + size, nullptr};
    sink.spilling = true;
}

// Reads, counts and scans segment into its slot, and hands it to the
// writer; false when the run finished while the look-back waited. The
// size of the next segment the thread takes follows the density of this
// one's records (follow_density). A worker's records that fill the slot
// go on as records_full says; the writer's, into its spill (spill_full).
// A segment read ahead (read) is in its pages already, counted; any other
// is read into the thread's own buffers. A worker's look-back may read
// the next one ahead, into ahead; the writer's does not.
bool take_segment(parallel_scan& scan, worker_buffers& buffers, std::uint64_t segment, unsigned& halvings,
                  void (*full)(textio::line_sink&), const read_ahead* read, read_ahead* ahead)
{
    segment_slot& slot = slot_of(scan, segment);
    const unsigned char* const input =
        read != nullptr ? reinterpret_cast<const unsigned char*>(scan.pages.pages[read->first_page].records)
                        : buffers.input;
    const segment_effect effect =
        read != nullptr ? read->effect : count_segment(scan, buffers.input, &buffers.notes, slot);
    if (read == nullptr) {
        slot.read_ahead = false;
    }
    boundary_state start;
    if (!look_back(scan, segment, start, ahead)) {
        return false;
    }
    publish_state_after(slot, after(effect, start));

    // Scan; a segment after the end of the text has no records.
    slot.page_count = 0;
    slot.page_waits = 0;
    slot_lines sink = {records_at(slot.records, scan.records_room, full), &scan, &slot, 0, false, false};
    if (!start.ended) {
        scan_state state = start.state;
        if (read != nullptr) {
            // Not noted: scanned as a block of the stream is.
            scan.scanner_used.scan_block(input, slot.size_read, state, sink.lines);
        } else {
            scan.scanner_used.scan_counted(input, slot.size_read, buffers.notes, state, sink.lines);
        }
    }
    slot.spill_size = 0;
    if (sink.spilling) {
        slot.spill_size = static_cast<std::size_t>(sink.lines.next - scan.memory.spill);
        scan.spill_used = true;
    } else {
        close_records(scan, slot, sink.lines.next);
    }
    if (slot.size_read > 0) {
        follow_density(
            halvings, halvings_for(scan, slot.size_read, sink.parts_size + records_held(scan, slot) + slot.spill_size));
    }
    hand_to_writer(scan, slot);
    return true;
}

// Writes out the records the slot holds, its own and its pages', and gives
// the pages back.
void write_records(parallel_scan& scan, segment_slot& slot)
{
    textio::put_lines(textio::standard_output_lines(), slot.records, slot.records_size);
    for (std::size_t i = 0; i < slot.page_count; ++i) {
        textio::put_lines(textio::standard_output_lines(), scan.pages.pages[slot.pages[i]].records,
                          scan.pages.size[slot.pages[i]]);
        give_back_page(scan.pages, slot.pages[i]);
    }
    scan.counts.pages += slot.page_count;
    if (slot.page_count != 0) {
        wake_for_page(scan);
    }
    slot.page_count = 0;
}

// Writes out the records of segment, done, and notes what it did and how
// it ends the text.
void write_segment(parallel_scan& scan, std::uint64_t segment)
{
    segment_slot& slot = slot_of(scan, segment);
    write_records(scan, slot);
    if (slot.spill_size != 0) {
        textio::put_lines(textio::standard_output_lines(), scan.memory.spill, slot.spill_size);
        scan.spill_used = false;
        ++scan.counts.spilled;
    }
    ++scan.counts.segments;
    scan.counts.page_waits += slot.page_waits;
    scan.counts.read_ahead += slot.read_ahead;
    scan.counts.smallest += slot.size == halved_size(scan, most_halvings);
    scan.ending = slot.ending;
}

// Write: writes out the next segment, done, and those after it that are
// done already, up to most_written_at_once, then frees their slots for the
// segments a ring later; false when nothing more is to be written.
bool write_done(parallel_scan& scan)
{
    const std::uint64_t first = scan.next_write;
    const std::uint64_t most = std::min<std::uint64_t>(most_written_at_once, scan.plan.workers);
    std::uint64_t end = first;
    std::uint64_t bound = 0;
    bool more = true;
    do {
        write_segment(scan, end);
        ++end;
        // Acquire: see segment_count.
        bound = scan.segment_count.load(std::memory_order_acquire);
        more = !scan.ending.ends_text() && !textio::output_failed() && !writing_behind_failed() && end != bound;
    } while (more && end - first < most && stage_is(slot_of(scan, end), slot_word(end, done)));
    scan.counts.written_together += end - first > 1;
    {
        const threads_lock held;
        // Relaxed: published before done, which the writer has seen.
        scan.after_written = unpack_boundary(slot_of(scan, end - 1).state_after.load(std::memory_order_relaxed));
        scan.next_write = end;
    }
    move_writer_to(scan, end);
    if (more) {
        free_slots(scan, first, end, bound);
    }
    return more;
}

// The writer: writes out the slots' records in segment order, as they
// come, a part at a time where a segment has parts.
void write_segments(parallel_scan& scan, worker_buffers& own)
{
    unsigned halvings = most_halvings;  // of the segments it takes itself
    // Acquire: see segment_count.
    while (scan.next_write < scan.segment_count.load(std::memory_order_acquire)) {
        const std::uint64_t segment = scan.next_write;
        segment_slot& slot = slot_of(scan, segment);
        const std::uint64_t done_word = slot_word(segment, done);
        const std::uint64_t part_word = slot_word(segment, part);
        // The segment's worker hands it over (hand_to_writer,
        // hand_over_part), and rings; the segment exists, as the writer
        // ends at the bound of claims (write_done).
        const auto ready = [&] {
            const std::uint64_t stage = slot.stage.load(std::memory_order_seq_cst);
            return stage == done_word || stage == part_word;
        };
        if (!ready()) {
            // Between two segments written, while the next is not done, the
            // writer takes one itself, one at a time while it spills.
            std::uint64_t taken = 0;
            if (scan.plan.writer_takes_segments && !scan.spill_used &&
                try_claim(scan, taken, halvings) == claim_outcome::taken) {
                take_segment(scan, own, taken, halvings, spill_full, nullptr, nullptr);
                continue;
            }
            // The writer alone finishes the run, so this wait ends only when ready.
            wait_on(scan.writer_waits, scan.finished, ready);
        }
        if (stage_is(slot, part_word)) {
            write_records(scan, slot);
            ++scan.counts.parts;
            hand_back_part(slot);
            continue;
        }
        if (!write_done(scan)) {
            break;
        }
    }
    finish_run(scan);
}

// What a worker started on its own thread is given.
struct worker_start {
    parallel_scan* scan;
    worker_buffers* buffers;
};

void run_worker(void* start)
{
    const worker_start& worker = *static_cast<worker_start*>(start);
    // Acquire, as the gate is opened.
    while (worker.scan->gate.load(std::memory_order_acquire) == 0) {
        platform::wait_while(worker.scan->gate, 0);
    }
    parallel_scan& scan = *worker.scan;
    unsigned halvings = most_halvings;  // the first segment of the smallest size (follow_density)
    // The worker's own two pages, the first pages of all, which records
    // take last (take_page).
    const auto index = static_cast<std::size_t>(worker.buffers - scan.memory.buffers);
    // Where two pages hold a segment (not on Windows, whose are 128 KiB).
    const bool reads_ahead = scan.plan.segment_size <= 2 * sizeof(record_page) && 2 * index + 2 <= scan.page_count;
    const std::uint16_t home = reads_ahead ? static_cast<std::uint16_t>(2 * index) : no_page;
    read_ahead ahead = {home};
    for (;;) {
        const read_ahead own = ahead;
        std::uint64_t segment = own.segment;
        if (!own.taken && !claim(scan, segment, halvings)) {
            break;
        }
        ahead = {home, halvings};
        const bool more =
            take_segment(scan, *worker.buffers, segment, halvings, records_full, own.taken ? &own : nullptr, &ahead);
        if (own.taken) {
            // Rings no one: a worker that sleeps for a page is rung by the
            // writer, as it gives pages back or comes to that segment, and
            // the writer is never idle while segments are left.
            give_back_page_pair(scan.pages, own.first_page);
        }
        if (!more) {
            break;
        }
    }
    platform::end_positional_reads();
}

// Sets the run up for the plan from state, in the memory taken for its
// workers: the ring of slots, each freed for the first segment it takes,
// and the record pages, all free.
void set_up(parallel_scan& scan, const scan_state& state, const segment_plan& plan, const scanner& used,
            const run_memory& memory)
{
    scan.plan = plan;
    scan.memory = memory;
    scan.records_room =
        plan.records_room == 0 || plan.records_room > slot_records_size ? slot_records_size : plan.records_room;
    scan.scanner_used = used;
    scan.start = state;
    scan.after_written = {state, false};
    scan.plan.workers = memory.workers;
    scan.unit = placing_unit(plan.segment_size);
    scan.slots_used = slots_per_worker * memory.workers;
    const std::size_t pages = std::min(plan.record_pages, memory.page_count);
    set_up_pages(scan.pages, pages == 0 ? nullptr : memory.pages, pages);
    scan.page_count = pages;
    if (plan.size == 0) {
        scan.segment_count = 0;
    }
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        take_for(scan.memory.slots[i], 0);
        set_stage(scan.memory.slots[i], slot_word(i, free_for));
    }
}

// The workers' threads, and what each is given: they stay until joined.
worker_start starts[most_workers];
platform::thread_id helpers[most_workers];

// Starts the plan's workers, each on a thread of its own; returns how many
// the system started. A thread it will not start leaves its share to the
// others.
unsigned start_workers(parallel_scan& scan)
{
    unsigned started = 0;
    for (; started < scan.plan.workers; ++started) {
        starts[started] = {&scan, &scan.memory.buffers[started]};
        if (!platform::start_thread(run_worker, &starts[started], helpers[started])) {
            break;
        }
    }
    return started;
}

}  // namespace

void scan_file_segments(scan_state& state, const segment_plan& plan, const scanner& used, segment_counts* counts)
{
    segment_plan sized = plan;
    if (sized.segment_size == 0 || sized.segment_size > max_segment_size) {
        sized.segment_size = max_segment_size;
    }
    // The workers read and scan, the main thread writes; with no memory
    // for them, or no worker started, the file is read as a stream, as it
    // is when its placed units would not fit the claims' word (past 8 TiB).
    run_memory memory;
    if (sized.size / placing_unit(sized.segment_size) >= UINT32_MAX ||
        !take_run_memory(memory, std::max(std::min(plan.workers, most_workers), 1U), sized.segment_size)) {
        scan_text_blocks(state, used.scan_block);
        return;
    }
    parallel_scan scan;
    set_up(scan, state, sized, used, memory);
    const unsigned started = start_workers(scan);
    if (started == 0) {
        leave_run_memory(memory);
        scan_text_blocks(state, used.scan_block);
        return;
    }
    const bool behind = plan.write_behind && start_writing_behind();
    // Release: nothing more is set up for the workers.
    scan.gate.store(1, std::memory_order_release);
    platform::wake_waiting(scan.gate);
    write_segments(scan, memory.buffers[started]);
    platform::end_positional_reads();
    for (unsigned i = 0; i < started; ++i) {
        platform::join_thread(helpers[i]);
    }
    if (behind) {
        stop_writing_behind();
    }
    leave_run_memory(memory);

    // The workers are gone: what they left is the main thread's alone.
    state = scan.after_written.state;
    if (counts != nullptr) {
        *counts = scan.counts;
        counts->slots = scan.slots_used;
        counts->workers = started;
    }
    if (textio::output_failed() || end_text_input_at(scan.ending)) {
        return;
    }
    // Past the size found at the start, the file is read as a stream, from
    // there or not at all.
    textio::text_input.offset_error = platform::set_standard_input_offset(plan.start + plan.size);
    if (textio::text_input.offset_error != 0) {
        textio::text_input.ended = true;
        return;
    }
    scan_text_blocks(state, used.scan_block);
}

}  // namespace builder
