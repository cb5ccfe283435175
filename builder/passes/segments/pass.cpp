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
// in turn. No worker waits for the records of the segments before it.
//
// The count and the scan are the two steps of a segment scanner
// (builder/scanners/segment.h): with AVX2, counting notes where the stops
// are, so that the scan goes through them alone. How the text ends in a
// segment is decided as it is counted (text_ending.h). The worker formats
// the records into its slot (slot_ring.h), and where they outgrow it, on
// into record pages while any is free (record_pages.h). The main thread is the writer, the one
// thread that writes to standard output: it takes the slots in segment
// order and copies their records out in large pieces; between two segments
// written, while the next is not done, it takes a segment itself. Segments
// are as large as the density of the text last written lets their records
// fit a slot: where records come denser than that, they go on into record
// pages, and with none free the worker hands the full slot to the writer
// as a part and waits for it to be written out before it goes on (the
// writer, which cannot wait for itself, spills them). Memory stays bounded
// by the slots and pages, whatever the input; it is taken as the run
// starts (run_memory.h).
//
// Who waits for what (waits.h), each on a bell of its own:
//
// | who            | waits for                           | sleeps on     | woken by                                  |
// | -------------- | ----------------------------------- | ------------- | ----------------------------------------- |
// | a look-back    | an earlier segment's effect, or the | its slot's    | that segment's worker, as it publishes    |
// |                | state after it                      | changed       |                                           |
// | a worker       | the slot of the next segment, free  | slot_freed    | the writer, one worker and only with none |
// |                |                                     |               | looking; a worker that takes a slot and   |
// |                |                                     |               | finds the next one free, one more         |
// | a worker       | its part, written out               | its slot's    | the writer                                |
// |                |                                     | part_written  |                                           |
// | a worker       | a record page, or the writer at its | its slot's    | the writer: the earliest segment that     |
// |                | segment                             | part_written  | waits, as it gives pages back; the one it |
// |                |                                     |               | moves on to                               |
// | the writer     | the segment it writes next, done    | writer_waits  | the worker done with a segment or a part; |
// |                | or a part of it                     |               | a worker that waits for a slot or a page, |
// |                |                                     |               | or finds none left to take                |
// | a new worker   | the other workers started           | gate          | the main thread                           |
//
// The writer is never left asleep with work to do: every done and every
// part rings it. The writer alone stops the run: it sets stop and rings
// every bell.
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
    scanner scanner_used;    // whose count and scan the threads run
    run_memory memory;       // the slots, buffers, spill and pages
    std::size_t slots_used;  // the ring of slots that the run's segments take in turn
    std::size_t slot_size;   // the records a slot holds before it goes out as a part
    scan_state start;

    // Moved on by the claims of every thread (a compare-and-swap), read by
    // the claims and the writer: a ticket, the next segment to take, and
    // where it starts, the plan's bytes placed so far in units (claim_word).
    // Relaxed where only the number matters: what its slot holds comes
    // with the slot's stage.
    std::atomic<std::uint64_t> next_claim = 0;
    std::size_t unit = 1;  // of the placed bytes: every size a segment but the last can have is a multiple
    // Stored by the main thread before the workers start or by the claim
    // that places the segment that reaches the plan's end, read by every
    // thread: the number of segments. Release and acquire, with what the
    // claim knew as it placed it.
    std::atomic<std::uint64_t> segment_count = UINT64_MAX;
    // Lowered by the worker that finds the text ending in its segment, read
    // by the claims: no segment after this one is needed. Relaxed: a claim
    // that reads it late takes a segment for nothing, which stop then ends.
    std::atomic<std::uint64_t> last_needed = UINT64_MAX;
    // Set by the writer alone, read by every wait: take nothing more and
    // wait for nothing, the text has ended or standard output failed.
    // Sequentially consistent, as every change a bell is rung for.
    std::atomic<bool> stop = false;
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
    // writer need not wake one, at the cost of a call on its way (without
    // it, 1 GiB on every core took 1.24 times as long). Sequentially
    // consistent: see write_segment.
    std::atomic<unsigned> claimants_looking = 0;
    // Rung by the workers (take_segment, claim, hand_over_part), for the
    // writer alone.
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
           (scan.plan.segment_size >> halvings) * records * 4 > text * std::uint64_t{3} * scan.slot_size) {
        ++halvings;
    }
    return halvings;
}

// Claim: takes the next segment, once its slot is free, and places it, of
// the size after halvings, the last short; false when there is none to
// take. A worker takes a segment only when it can start on it, so that no
// segment waits for a worker that waits for something else. The writer
// does not wait: it has segments to write.
bool claim(parallel_scan& scan, std::uint64_t& segment, unsigned halvings, bool wait = true)
{
    for (;;) {
        // Relaxed: the ticket's slot hands over what it holds with its stage.
        std::uint64_t word = scan.next_claim.load(std::memory_order_relaxed);
        segment = ticket_of(word);
        if (placed_before(scan, word) == scan.plan.size) {
            // Release: see segment_count; the claim that placed the last
            // segment stores the same.
            scan.segment_count.store(segment, std::memory_order_release);
        }
        // Acquire: see segment_count.
        if (segment >= scan.segment_count.load(std::memory_order_acquire) ||
            segment > scan.last_needed.load(std::memory_order_relaxed) || scan.stop.load(std::memory_order_relaxed)) {
            if (wait) {
                ring(scan.writer_waits);  // what is done is all there is to write: the writer's wake-up rule
            }
            return false;
        }
        segment_slot& slot = slot_of(scan, segment);
        if (stage_is(slot, slot_word(segment, free_for))) {
            const std::uint64_t offset = placed_before(scan, word);
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(halved_size(scan, halvings), scan.plan.size - offset));
            const std::uint64_t taken = (segment + 1) << 32 | (units_of(word) + (size + scan.unit - 1) / scan.unit);
            // Sequentially consistent when taken, as the writer's store of a
            // stage and its look at the ticket (write_segment): either this
            // sees the slot freed, or the writer sees the segment not taken
            // and wakes a worker for it. Relaxed when not: it is looked at again.
            if (scan.next_claim.compare_exchange_weak(word, taken, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
                // The slot taken is free: the segment before in it is written out.
                QUIPSCAN_CHECK(segment < scan.slots_used || slot.segment + scan.slots_used == segment);
                slot.offset = scan.plan.start + offset;
                slot.size = size;
                if (offset + size == scan.plan.size) {
                    // Release: see segment_count.
                    scan.segment_count.store(segment + 1, std::memory_order_release);
                }
                take_for(slot, segment);
                set_stage(slot, slot_word(segment, claimed));
                break;
            }
            continue;
        }
        if (!wait) {
            // A worker may have taken the ticket looked at, and its slot,
            // since it was read: then the next one's slot may be free.
            // Relaxed: the slot's stage, claimed, was stored after the ticket moved on.
            if (ticket_of(scan.next_claim.load(std::memory_order_relaxed)) != segment) {
                continue;
            }
            return false;
        }
        // Until the next segment's slot is free, or the segment is taken;
        // the writer is rung first, as it may wait for what is done (the
        // writer's wake-up rule, take_segment).
        ring(scan.writer_waits);
        const std::uint64_t wanted = segment;
        if (!wait_on(
                scan.slot_freed, scan.stop,
                [&] {
                    const std::uint64_t next = ticket_of(scan.next_claim.load(std::memory_order_seq_cst));
                    return next != wanted || stage_is(slot_of(scan, next), slot_word(next, free_for)) ||
                           next >= scan.segment_count.load(std::memory_order_seq_cst);
                },
                &scan.claimants_looking)) {
            return false;
        }
    }
    // A freed slot wakes one sleeping worker: if the slot after this one is
    // free too, this worker wakes another.
    const std::uint64_t next = segment + 1;
    if (stage_is(slot_of(scan, next), slot_word(next, free_for))) {
        ring(scan.slot_freed, waking::one);
    }
    return true;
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

// Count: reads and counts the segment of slot into buffers, and publishes
// its effect.
segment_effect count_segment(parallel_scan& scan, worker_buffers& buffers, segment_slot& slot)
{
    int error = 0;
    slot.size_read = read_segment(slot, buffers.input, error);
    const text_count counted = scan.scanner_used.count_text(buffers.input, slot.size_read, buffers.notes);
    slot.ending = ending_of(slot.offset, slot.size, slot.size_read, error, counted);
    segment_effect effect = effect_of_count(buffers.input, slot.size_read, counted);
    // Whatever ends the text ends it for the segments after this one too.
    effect.ends_text = slot.ending.ends_text();
    publish_effect(slot, effect);
    if (effect.ends_text) {
        // Relaxed: a hint, the least of the segments that end the text.
        std::uint64_t hint = scan.last_needed.load(std::memory_order_relaxed);
        while (slot.segment < hint &&
               !scan.last_needed.compare_exchange_weak(hint, slot.segment, std::memory_order_relaxed)) {
        }
    }
    return effect;
}

// Look back: the state at the start of segment, from the effects and the
// states after them that the segments before it publish. False when the
// run stopped while it waited.
bool look_back(const parallel_scan& scan, std::uint64_t segment, boundary_state& start)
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
            case slot_found::not_yet:
                // Claimed, so counted soon: every segment before a claimed one is.
                if (!wait_on(slot.changed, scan.stop,
                             [&] { return read_slot(slot, at - 1).found != slot_found::not_yet; })) {
                    return false;
                }
                continue;
            case slot_found::reused:
                reused = true;
                continue;
            case slot_found::state_after: {
                start = after(before, unpack_boundary(read.value));
                return true;
            }
            case slot_found::effect:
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

// Where a worker's scan puts its records: its slot, then record pages
// while any is free, handed to the writer as a part each time none is.
struct slot_lines {
    textio::line_sink lines;  // first, so that its drain finds the rest
    parallel_scan* scan;
    segment_slot* slot;
    bool writer;               // the writer's own scan: the rest goes to its spill, not to a part
    std::uint64_t parts_size;  // the bytes of the parts that have gone to the writer
    bool stopped;              // the run stopped while a part waited: the rest is dropped
};

// A place of slot_size bytes of records and room for one more batch of
// lines, for a line sink that calls drain once it is full.
textio::line_sink records_at(char* records, std::size_t slot_size, void (*drain)(textio::line_sink&))
{
    return {records, records + slot_size + textio::max_lines_size, records + slot_size, drain};
}

// Ends the records of the slot's place that the sink fills now, its own or
// its last page's, at end.
void close_records(const parallel_scan& scan, segment_slot& slot, const char* end)
{
    if (slot.page_count == 0) {
        slot.records_size = static_cast<std::size_t>(end - slot.records);
    } else {
        record_page& page = scan.pages.pages[slot.pages[slot.page_count - 1]];
        page.size = static_cast<std::size_t>(end - page.records);
    }
}

// The bytes of records the slot holds, its own and its pages'.
std::uint64_t records_held(const parallel_scan& scan, const segment_slot& slot)
{
    std::uint64_t held = slot.records_size;
    for (std::size_t i = 0; i < slot.page_count; ++i) {
        held += scan.pages.pages[slot.pages[i]].size;
    }
    return held;
}

// The slot, or its last page, is full: the records go on into a free page,
// or, with none free, to the writer as a part, and once they are written
// out the slot takes the next ones.
void records_full(textio::line_sink& lines)
{
    slot_lines& sink = *reinterpret_cast<slot_lines*>(&lines);
    segment_slot& slot = *sink.slot;
    parallel_scan& scan = *sink.scan;
    close_records(scan, slot, lines.next);
    if (sink.writer) {
        lines = {scan.memory.spill, scan.memory.spill + scan.memory.spill_size,
                 scan.memory.spill + scan.memory.spill_size, nullptr};
        return;
    }
    while (slot.page_count < most_pages_of_segment && scan.pages.pages != nullptr && !sink.stopped) {
        const std::uint16_t page = take_page(scan.pages);
        if (page != no_page) {
            slot.pages[slot.page_count++] = page;
            lines = records_at(scan.pages.pages[page].records, scan.slot_size, records_full);
            return;
        }
        if (slot.segment == scan.writing.load(std::memory_order_seq_cst)) {
            break;
        }
        // Until a page is given back, or the writer comes to this segment;
        // the writer may wait for a segment this worker set done before it
        // took this one: the writer's wake-up rule (take_segment).
        ring(scan.writer_waits);
        ++slot.page_waits;
        sink.stopped = !wait_on(slot.part_written, scan.stop, [&] {
            return slot.segment == scan.writing.load(std::memory_order_seq_cst) || free_pages(scan.pages) > 0;
        });
    }
    if (!sink.stopped) {
        const std::uint64_t part_word = slot_word(slot.segment, part);
        sink.parts_size += records_held(scan, slot);
        set_stage(slot, part_word);
        ring(sink.scan->writer_waits);
        sink.stopped = !wait_on(slot.part_written, sink.scan->stop, [&] { return !stage_is(slot, part_word); });
    }
    // The writer has given the pages back, or the run stopped and the rest is dropped.
    slot.page_count = 0;
    lines = records_at(slot.records, scan.slot_size, records_full);
}

// Reads, counts and scans segment into its slot, and hands it to the
// writer; false when the run stopped while the look-back waited. The
// halvings of the next segment the thread takes are set to the density of
// this one's records. The writer takes one itself as writer.
bool take_segment(parallel_scan& scan, worker_buffers& buffers, std::uint64_t segment, unsigned& halvings,
                  bool writer = false)
{
    segment_slot& slot = slot_of(scan, segment);
    const segment_effect effect = count_segment(scan, buffers, slot);
    boundary_state start;
    if (!look_back(scan, segment, start)) {
        return false;
    }
    publish_state_after(slot, after(effect, start));

    // Scan; a segment after the end of the text has no records.
    slot.page_count = 0;
    slot.page_waits = 0;
    slot_lines sink = {records_at(slot.records, scan.slot_size, records_full), &scan, &slot, writer, 0, false};
    if (!start.ended) {
        scan_state state = start.state;
        scan.scanner_used.scan_counted(buffers.input, slot.size_read, buffers.notes, state, sink.lines);
    }
    slot.spilled = 0;
    if (sink.lines.drain == nullptr) {  // moved to the spill
        slot.spilled = static_cast<std::size_t>(sink.lines.next - scan.memory.spill);
        scan.spill_used = true;
    } else {
        close_records(scan, slot, sink.lines.next);
    }
    if (slot.size_read > 0) {
        halvings = halvings_for(scan, slot.size_read, sink.parts_size + records_held(scan, slot) + slot.spilled);
    }
    // The slot is the writer's now, and the writer is rung: it is never left
    // asleep with work to do. (A ring finds no sleeper, a load, most times.)
    set_stage(slot, slot_word(segment, done));
    ring(scan.writer_waits);
    return true;
}

// Pages were given back: the worker of the earliest segment that waits for
// one, which the writer comes to first, is woken.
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

// Writes out the records the slot holds, its own and its pages', and gives
// the pages back.
void write_records(parallel_scan& scan, segment_slot& slot)
{
    textio::put_lines(textio::standard_output_lines(), slot.records, slot.records_size);
    for (std::size_t i = 0; i < slot.page_count; ++i) {
        const record_page& page = scan.pages.pages[slot.pages[i]];
        textio::put_lines(textio::standard_output_lines(), page.records, page.size);
        give_back_page(scan.pages, slot.pages[i]);
    }
    scan.counts.pages += slot.page_count;
    if (slot.page_count != 0) {
        wake_for_page(scan);
    }
    slot.page_count = 0;
}

// Write: writes out the records of the next segment, done, and places
// the segment that takes its slot next; false when nothing more is to be
// written.
bool write_segment(parallel_scan& scan)
{
    const std::uint64_t segment = scan.next_write;
    segment_slot& slot = slot_of(scan, segment);
    write_records(scan, slot);
    if (slot.spilled != 0) {
        textio::put_lines(textio::standard_output_lines(), scan.memory.spill, slot.spilled);
        scan.spill_used = false;
        ++scan.counts.spilled;
    }
    ++scan.counts.segments;
    scan.counts.page_waits += slot.page_waits;
    scan.counts.smallest += slot.size == halved_size(scan, most_halvings);
    scan.ending = slot.ending;
    {
        const threads_lock held;
        // Relaxed: published before done, which the writer has seen.
        scan.after_written = unpack_boundary(slot.state_after.load(std::memory_order_relaxed));
        scan.next_write = segment + 1;
    }
    // Its worker may wait for a page: it hands a part now.
    scan.writing.store(segment + 1, std::memory_order_seq_cst);
    ring(slot_of(scan, segment + 1).part_written);
    // Acquire: see segment_count.
    const std::uint64_t count = scan.segment_count.load(std::memory_order_acquire);
    if (scan.ending.ends_text() || textio::output_failed() || scan.next_write == count) {
        return false;
    }
    // The slot is free for the segment a ring later, placed as it is claimed.
    if (segment + scan.slots_used >= count) {
        return true;
    }
    set_stage(slot, slot_word(segment + scan.slots_used, free_for));
    // A sleeper is woken, the cost of a call, only for the next segment to
    // take, and only with no worker looking for a slot. A looker sees this
    // one, since the stage is stored before the count of lookers is read,
    // and the count is lowered before a looker's last look. A slot freed
    // while an earlier one is still to be taken is for the worker that
    // takes that one to see (claim).
    keep_store_before_load();
    if (scan.claimants_looking.load(std::memory_order_seq_cst) == 0 &&
        ticket_of(scan.next_claim.load(std::memory_order_seq_cst)) == segment + scan.slots_used) {
        ring(scan.slot_freed, waking::one);
    }
    return true;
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
        const auto ready = [&] {
            const std::uint64_t stage = slot.stage.load(std::memory_order_seq_cst);
            return stage == done_word || stage == part_word ||
                   segment >= scan.segment_count.load(std::memory_order_seq_cst);
        };
        if (!ready()) {
            // Between two segments written, while the next is not done, the
            // writer takes one itself, one at a time while it spills.
            std::uint64_t taken = 0;
            if (scan.plan.writer_takes_segments && !scan.spill_used && claim(scan, taken, halvings, false)) {
                take_segment(scan, own, taken, halvings, true);
                continue;
            }
            // The writer alone stops the run, so this wait ends only when ready.
            wait_on(scan.writer_waits, scan.stop, ready);
        }
        if (stage_is(slot, part_word)) {
            write_records(scan, slot);
            ++scan.counts.parts;
            set_stage(slot, slot_word(segment, claimed));
            ring(slot.part_written);
            continue;
        }
        if (segment >= scan.segment_count.load(std::memory_order_acquire) || !write_segment(scan)) {
            break;
        }
    }
    // Every segment is written out, or none more will be: the workers end.
    scan.stop.store(true, std::memory_order_seq_cst);
    ring(scan.slot_freed);
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        ring(scan.memory.slots[i].changed);
        ring(scan.memory.slots[i].part_written);
    }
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
    // The first segment a thread takes is of the smallest size, until it
    // has seen the density of the text; each after it follows the density
    // of the one before.
    unsigned halvings = most_halvings;
    std::uint64_t segment = 0;
    while (claim(*worker.scan, segment, halvings) && take_segment(*worker.scan, *worker.buffers, segment, halvings)) {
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
    scan.slot_size = plan.slot_size == 0 || plan.slot_size > slot_records_size ? slot_records_size : plan.slot_size;
    scan.scanner_used = used;
    scan.start = state;
    scan.after_written = {state, false};
    scan.plan.workers = memory.workers;
    scan.unit = placing_unit(plan.segment_size);
    scan.slots_used = slots_per_worker * memory.workers;
    const std::size_t pages = std::min(plan.record_pages, memory.page_count);
    set_up_pages(scan.pages, pages == 0 ? nullptr : memory.pages, pages);
    if (plan.size == 0) {
        scan.segment_count = 0;
    }
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        take_for(scan.memory.slots[i], 0);
        set_stage(scan.memory.slots[i], slot_word(i, free_for));
    }
}

// The workers' threads, and what each is given: they stay until joined.
worker_start starts[max_workers];
platform::thread_id helpers[max_workers];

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
        !take_run_memory(memory, std::max(std::min(plan.workers, max_workers), 1U), sized.segment_size)) {
        scan_text_blocks(state, used.scan_block);
        return;
    }
    parallel_scan scan;
    set_up(scan, state, sized, used, memory);
    const unsigned started = start_workers(scan);
    if (started == 0) {
        give_back_run_memory(memory);
        scan_text_blocks(state, used.scan_block);
        return;
    }
    // Release: nothing more is set up for the workers.
    scan.gate.store(1, std::memory_order_release);
    platform::wake_waiting(scan.gate);
    write_segments(scan, memory.buffers[started]);
    platform::end_positional_reads();
    for (unsigned i = 0; i < started; ++i) {
        platform::join_thread(helpers[i]);
    }
    give_back_run_memory(memory);

    // The workers are gone: what they left is the main thread's alone.
    state = scan.after_written.state;
    if (counts != nullptr) {
        *counts = scan.counts;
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
