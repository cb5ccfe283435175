// The pass over a regular file on every core. The file is cut into
// segments of a fixed size, taken in order by a pool of workers; each
// worker reads its segment with a positional read into a buffer of its own.
//
// The state at the start of a segment (its stored offset and whether a
// percent sign is pending) depends on all the text before it, but only
// through each earlier segment's effect (segment_effect.h), which needs no
// state to count. A worker publishes its segment's effect as soon as it has
// counted it, then finds the state at its start by a decoupled look-back:
// it composes the effects of the segments before it, going back until one
// whose end state is published, and publishes its own end state in turn.
// No worker waits for the records of the segments before it.
//
// The count and the scan are the two passes of a segment scanner
// (segment_scanner.h): with AVX2, counting notes where the stops are, so
// that the scan goes through them alone. The worker scans into its slot
// (slot_ring.h). The main thread is the writer, the one thread that writes
// to standard output: it takes the slots in segment order and writes their
// records out in large pieces while the workers go on reading; between two
// segments written, while the next is not done, it takes a segment itself,
// as any worker does. A segment whose records outgrow its slot leaves them
// out; by the time the writer comes to it every byte before it is written,
// so the writer knows the state at its start, reads it again and scans it
// straight into the hash file. Memory stays bounded by the number of slots,
// whatever the input.
//
// Who waits for what (waits.h), each on a bell of its own:
//
// | who            | waits for                           | sleeps on     | woken by                                  |
// | -------------- | ----------------------------------- | ------------- | ----------------------------------------- |
// | a look-back    | an earlier segment's effect or end  | its slot's    | that segment's worker, as it publishes    |
// | a worker       | the slot of the next segment, free  | slot_freed    | the writer, one worker and only with none |
// |                |                                     |               | looking; a worker that takes a slot and   |
// |                |                                     |               | finds the next one free, one more         |
// | the writer     | the segment it writes next, done    | writer_waits  | the worker done with a batch from there,  |
// |                |                                     |               | the last segment or the end of the text;  |
// |                |                                     |               | a worker that waits for a slot or finds   |
// |                |                                     |               | none left to take                         |
// | a new worker   | the other workers started           | gate          | the main thread                           |
//
// The writer alone stops the run: it sets stop and rings every bell.
#include "builder/scan_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "builder/check.h"
#include "builder/segment_effect.h"
#include "builder/slot_ring.h"
#include "builder/waits.h"
#include "platform/system.h"
#include "textio/line_sink.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace builder {

namespace {

// A run has a slot for each segment in flight, several for each worker:
// the workers go on while a segment before theirs is late (a slow read, a
// thread the system has put aside for a while) and the writer waits for it.
constexpr std::size_t slots_per_worker = 6;
constexpr std::size_t slot_count = slots_per_worker * max_workers;

constinit segment_slot slots[slot_count];

// The alignment of a read that a file opened for direct I/O (O_DIRECT)
// takes: a page, the largest logical block of a disk. Segments of whole
// pages keep every segment's offset aligned where the first one is.
constexpr std::size_t page_size = 4096;
static_assert(max_segment_size % page_size == 0);

// Where a worker scans a segment's records, before they go to its slot:
// only a slot whose records fit is written to, so that a segment of
// records too thick for it costs its slot no memory.
struct record_room {
    textio::line_sink lines;  // first, so that its drain finds the room
    std::uint64_t dropped;    // the bytes of records that outgrew the room
    char bytes[slot_records_size];
};

// Threading: each thread's own; the main thread's is the writer's.
struct worker_room {
    alignas(page_size) unsigned char input[max_segment_size];
    segment_notes notes;  // what the count of input notes for its scan
    record_room records;
};
worker_room worker_rooms[max_workers + 1];  // the last for the main thread, at the most

// Records past the room are counted and dropped: the writer scans the
// segment again.
void drop_records(textio::line_sink& lines)
{
    record_room& room = *reinterpret_cast<record_room*>(&lines);
    room.dropped += static_cast<std::uint64_t>(lines.next - room.bytes);
    lines.next = room.bytes;
}

// The threads' one lock, held for as long as the guard lives.
class threads_lock {
public:
    threads_lock() { platform::lock_threads(); }
    ~threads_lock() { platform::unlock_threads(); }
    threads_lock(const threads_lock&) = delete;
    threads_lock& operator=(const threads_lock&) = delete;
};

// Threading: set up by the main thread before the workers start and read
// by all; the atomics are shared as each says, next_write and written_end
// are the writer's to write under the lock and anyone's to read under it,
// and the rest is the writer's alone.
struct parallel_scan {
    segment_plan plan;
    scanner passes;  // the scanner whose passes the workers run
    std::uint64_t segment_count;
    std::size_t slots_used;  // the ring of slots that the run's segments take in turn
    scan_state start;

    // Relaxed: a ticket, the next segment to take; what its slot holds
    // comes with the slot's stage.
    std::atomic<std::uint64_t> next_claim = 0;
    // No segment after this one is needed: the text ends in it or before.
    // Relaxed: a worker that reads it late takes a segment for nothing,
    // which stop then ends.
    std::atomic<std::uint64_t> end_hint;
    // Take nothing more and wait for nothing: the text has ended, standard
    // output failed, or the rest is read as a stream.
    std::atomic<bool> stop = false;
    // Opened (1) once every worker is started: a new thread often runs first
    // on the processor of the thread that started it, and would hold up the
    // starting of the rest.
    std::atomic<std::uint32_t> gate = 0;
    bell slot_freed;
    // The workers looking for the next slot before they sleep: one that
    // looks takes the slot, so the writer need not wake one, at the cost of
    // a call on its way (without it, 1 GiB on every core took 1.24 times as
    // long). Sequentially consistent: see write_segment.
    std::atomic<unsigned> claimants_looking = 0;
    // The segment the writer waits for. A worker done with a segment wakes
    // it only once a batch of segments from there is done, or the writer is
    // needed at once. Relaxed: a worker that reads an earlier segment wakes
    // the writer sooner.
    bell writer_waits;
    std::atomic<std::uint64_t> writer_at = 0;
    std::uint64_t wake_batch = 1;

    // Under the lock: the segments written out, and the state after them.
    std::uint64_t next_write = 0;
    prefix written_end;

    // The writer's own: the bytes of records of the segments written out,
    // and how the text ended, if it did.
    std::uint64_t records_written = 0;
    segment_end end = segment_end::none;
    std::uint64_t end_offset = 0;  // the file offset just past the last byte the text used
    int read_error = 0;
};

segment_slot& slot_of(const parallel_scan& scan, std::uint64_t segment)
{
    return slots[segment % scan.slots_used];
}

std::uint64_t offset_of(const parallel_scan& scan, std::uint64_t segment)
{
    return scan.plan.start + segment * scan.plan.segment_size;
}

// The bytes of segment: the last may be short.
std::size_t size_of(const parallel_scan& scan, std::uint64_t segment)
{
    const std::uint64_t left = scan.plan.size - segment * scan.plan.segment_size;
    return left < scan.plan.segment_size ? static_cast<std::size_t>(left) : scan.plan.segment_size;
}

// Claim: takes the next segment, once its slot is free; false when there
// is none to take. A worker takes a segment only when it can start on it,
// so that no segment waits for a worker that waits for something else.
// The writer does not wait: it has segments to write.
bool claim(parallel_scan& scan, std::uint64_t& segment, bool wait = true)
{
    for (;;) {
        // Relaxed: the ticket's slot hands over what it holds with its stage.
        segment = scan.next_claim.load(std::memory_order_relaxed);
        if (segment >= scan.segment_count || segment > scan.end_hint.load(std::memory_order_relaxed) ||
            scan.stop.load(std::memory_order_relaxed)) {
            ring(scan.writer_waits);  // what is done is all there is to write
            return false;
        }
        if (stage_is(slot_of(scan, segment), stage_word(segment, free_for))) {
            // Sequentially consistent when taken, as the writer's store of a
            // stage and its look at the ticket (write_segment): either this
            // sees the slot freed, or the writer sees the segment not taken
            // and wakes a worker for it. Relaxed when not: it is looked at again.
            if (scan.next_claim.compare_exchange_weak(segment, segment + 1, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        if (!wait) {
            return false;
        }
        // Until the next segment's slot is free, or the segment is taken.
        ring(scan.writer_waits);
        const std::uint64_t wanted = segment;
        if (!wait_on(
                scan.slot_freed, scan.stop,
                [&] {
                    const std::uint64_t next = scan.next_claim.load(std::memory_order_seq_cst);
                    return next != wanted || stage_is(slot_of(scan, next), stage_word(next, free_for));
                },
                &scan.claimants_looking)) {
            return false;
        }
    }
    // A freed slot wakes one sleeping worker: if the slot after this one is
    // free too, this worker wakes another.
    const std::uint64_t next = segment + 1;
    if (next < scan.segment_count && stage_is(slot_of(scan, next), stage_word(next, free_for))) {
        ring(scan.slot_freed, waking::one);
    }
    return true;
}

// Reads the whole segment unless the data ends or a read fails first;
// returns the bytes read, all of which count, a failure's error in error.
std::size_t read_segment(const parallel_scan& scan, std::uint64_t segment, unsigned char* buffer, int& error)
{
    const std::size_t size = size_of(scan, segment);
    std::size_t got = 0;
    const std::uint64_t offset = offset_of(scan, segment);
    error = 0;
    while (got < size) {
        const platform::read_result result = platform::read_standard_input_at(buffer + got, size - got, offset + got);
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

// Count: reads and counts the segment of slot into room, and publishes
// its effect.
segment_effect count_segment(parallel_scan& scan, worker_room& room, segment_slot& slot)
{
    const std::uint64_t segment = slot.segment;
    // The bytes before a failing read are text, as a stream reads them;
    // a Ctrl-Z among them ends the text before the failure.
    slot.bytes = read_segment(scan, segment, room.input, slot.read_error);
    const text_count counted = scan.passes.count_text(room.input, slot.bytes, room.notes);
    segment_effect effect = effect_of_count(room.input, slot.bytes, counted);
    slot.end = effect.ends_text                      ? segment_end::ctrl_z
               : slot.read_error != 0                ? segment_end::read_failure
               : slot.bytes < size_of(scan, segment) ? segment_end::end_of_data
                                                     : segment_end::none;
    effect.ends_text = slot.end != segment_end::none;
    // The file offset is to be left just past a Ctrl-Z that ends the text.
    slot.text_used = slot.end == segment_end::ctrl_z ? counted.size + 1 : slot.bytes;
    publish_effect(slot, effect);
    if (effect.ends_text) {
        // Relaxed: a hint, the least of the segments that end the text.
        std::uint64_t hint = scan.end_hint.load(std::memory_order_relaxed);
        while (segment < hint && !scan.end_hint.compare_exchange_weak(hint, segment, std::memory_order_relaxed)) {
        }
    }
    return effect;
}

// Look back: the state at the start of segment, from the effects and end
// states that the segments before it publish. False when the run stopped
// while it waited.
bool look_back(const parallel_scan& scan, std::uint64_t segment, prefix& start)
{
    // The look-back goes down to floor, whose start is floor_start.
    std::uint64_t floor = 0;
    prefix floor_start = {scan.start, false};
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
            case slot_found::end_state: {
                const prefix end = unpack_prefix(read.value);
                start = end.ended ? end : prefix{after(before, end.state), before.ends_text};
                return true;
            }
            case slot_found::effect:
                before = then(unpack_effect(read.value), before);
                --at;
                continue;
            }
        }
        if (!reused) {
            start = floor_start.ended ? floor_start : prefix{after(before, floor_start.state), before.ends_text};
            return true;
        }
        // A segment looked at has been written out, and its slot taken
        // again: from the segments not yet written out, whose slots stay,
        // down to the state after the last one that has been.
        const threads_lock held;
        floor = scan.next_write;
        floor_start = scan.written_end;
    }
}

// Reads, counts and scans segment into its slot, and hands it to the
// writer; false when the run stopped while the look-back waited.
bool take_segment(parallel_scan& scan, worker_room& room, std::uint64_t segment)
{
    segment_slot& slot = slot_of(scan, segment);
    // The slot taken is free: the segment before in it is written out.
    QUIPSCAN_CHECK(segment < scan.slots_used || slot.segment + scan.slots_used == segment);
    take_for(slot, segment);
    const segment_effect effect = count_segment(scan, room, slot);
    prefix start;
    if (!look_back(scan, segment, start)) {
        return false;
    }
    slot.at_end = start.ended ? start : prefix{after(effect, start.state), effect.ends_text};
    publish_end_state(slot, slot.at_end);

    // Scan; a segment after the end of the text has no records.
    record_room& records = room.records;
    char* const end = records.bytes + sizeof records.bytes;
    records.lines = {records.bytes, end, end, drop_records};
    records.dropped = 0;
    if (!start.ended) {
        scan.passes.scan_counted(room.input, slot.bytes, room.notes, start.state, records.lines);
    }
    const auto kept = static_cast<std::size_t>(records.lines.next - records.bytes);
    slot.records_size = records.dropped + kept;
    slot.overflowed = records.dropped != 0;
    if (!slot.overflowed) {
        std::memcpy(slot.records, records.bytes, kept);
    }
    const bool ends_text = slot.end != segment_end::none;
    set_stage(slot, stage_word(segment, done));
    // The slot is the writer's now: what the worker knew of it comes as ends_text.
    if (segment + 1 >= scan.writer_at.load(std::memory_order_relaxed) + scan.wake_batch ||
        segment + 1 == scan.segment_count || ends_text) {
        ring(scan.writer_waits);
    }
    return true;
}

// Once this much of the file is written out, and its records are more
// than half as long, the rest of the file is read as a stream: writing is
// then the whole run, and the workers' scans are mostly in vain.
constexpr std::uint64_t text_before_judging = std::uint64_t{256} << 10;

// Write: writes out the records of the next segment, done, from its slot
// or scanned again; false when nothing more is to be written.
bool write_segment(parallel_scan& scan, worker_room& own)
{
    const std::uint64_t segment = scan.next_write;
    segment_slot& slot = slot_of(scan, segment);
    textio::line_sink& out = textio::standard_output_lines();
    if (!slot.overflowed) {
        textio::put_lines(out, slot.records, static_cast<std::size_t>(slot.records_size));
    } else {
        // Every segment before it written out, the state at its start is
        // known: its records go straight into the hash file.
        int error = 0;
        const std::size_t bytes = read_segment(scan, segment, own.input, error);
        scan_state state = scan.written_end.state;
        scan.passes.scan_block(own.input, std::min(bytes, slot.bytes), state, out);
        if (bytes < slot.bytes) {
            // The file changed since its worker read it: the text ends here.
            slot.end = error != 0 ? segment_end::read_failure : segment_end::end_of_data;
            slot.read_error = error;
            slot.text_used = bytes;
            slot.at_end = {state, true};
        }
    }
    scan.records_written += slot.records_size;
    if (slot.end != segment_end::none) {
        scan.end = slot.end;
        scan.end_offset = offset_of(scan, segment) + slot.text_used;
        scan.read_error = slot.read_error;
    }
    {
        const threads_lock held;
        scan.written_end = slot.at_end;
        scan.next_write = segment + 1;
    }
    const std::uint64_t text = (segment + 1) * scan.plan.segment_size;
    // Past records that come too thick, the file is read on as a stream.
    if (slot.end != segment_end::none || textio::output_failed() || scan.next_write == scan.segment_count ||
        (text >= text_before_judging && scan.records_written * 2 > text)) {
        return false;
    }
    set_stage(slot, stage_word(segment + scan.slots_used, free_for));
    // A sleeper is woken, the cost of a call, only for the next segment to
    // take, and only with no worker looking for a slot. A looker sees this
    // one, since the stage is stored before the count of lookers is read,
    // and the count is lowered before a looker's last look. A slot freed
    // while an earlier one is still to be taken is for the worker that
    // takes that one to see (claim).
    if (scan.claimants_looking.load(std::memory_order_seq_cst) == 0 &&
        scan.next_claim.load(std::memory_order_seq_cst) == segment + scan.slots_used) {
        ring(scan.slot_freed, waking::one);
    }
    return true;
}

// The writer: writes out the slots' records in segment order, as they
// come, and takes a segment itself, in a room of its own, whenever the next
// to write is not done and one is free to take.
void write_segments(parallel_scan& scan, worker_room& own)
{
    while (scan.next_write < scan.segment_count) {
        const std::uint64_t segment = scan.next_write;
        const segment_slot& slot = slot_of(scan, segment);
        const std::uint64_t done_word = stage_word(segment, done);
        if (!stage_is(slot, done_word)) {
            std::uint64_t taken = 0;
            if (claim(scan, taken, false)) {
                take_segment(scan, own, taken);
                continue;
            }
            // Relaxed: see writer_at.
            scan.writer_at.store(segment, std::memory_order_relaxed);
            // The writer alone stops the run, so this wait ends only when ready.
            wait_on(scan.writer_waits, scan.stop, [&] { return stage_is(slot, done_word); });
        }
        if (!write_segment(scan, own)) {
            break;
        }
    }
    // Every segment is written out, or none more will be: the workers end.
    // Sequentially consistent, as every change a bell is rung for.
    scan.stop.store(true, std::memory_order_seq_cst);
    ring(scan.slot_freed);
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        ring(slots[i].changed);
    }
}

// What a worker started on its own thread is given.
struct worker_start {
    parallel_scan* scan;
    worker_room* room;
};

void run_worker(void* start)
{
    const worker_start& worker = *static_cast<worker_start*>(start);
    // Acquire, as the gate is opened.
    while (worker.scan->gate.load(std::memory_order_acquire) == 0) {
        platform::wait_while(worker.scan->gate, 0);
    }
    std::uint64_t segment = 0;
    while (claim(*worker.scan, segment) && take_segment(*worker.scan, *worker.room, segment)) {
    }
}

}  // namespace

void scan_file_segments(scan_state& state, const segment_plan& plan, const scanner& passes)
{
    parallel_scan scan;
    scan.plan = plan;
    if (scan.plan.segment_size == 0 || scan.plan.segment_size > max_segment_size) {
        scan.plan.segment_size = max_segment_size;
    }
    scan.passes = passes;
    scan.segment_count = (plan.size + scan.plan.segment_size - 1) / scan.plan.segment_size;
    scan.end_hint = scan.segment_count;
    scan.start = state;
    scan.written_end = {state, false};
    const unsigned workers = std::max(std::min(plan.workers, max_workers), 1U);
    scan.slots_used = slots_per_worker * workers;
    // Half the slots: the other half keeps the workers going meanwhile.
    scan.wake_batch = scan.slots_used / 2;
    for (std::size_t i = 0; i < scan.slots_used; ++i) {
        // What an earlier run left is gone. Relaxed: the workers start after it.
        take_for(slots[i], 0);
        slots[i].stage.store(stage_word(i, free_for), std::memory_order_relaxed);
    }

    // The workers run on threads of their own, the main thread writes. A
    // thread the system will not start leaves its share to the others; with
    // none started, the file is read as a stream.
    static worker_start starts[max_workers];
    static platform::thread_id helpers[max_workers];
    unsigned started = 0;
    for (; started < workers; ++started) {
        starts[started] = {&scan, &worker_rooms[started]};
        if (!platform::start_thread(run_worker, &starts[started], helpers[started])) {
            break;
        }
    }
    if (started == 0) {
        scan_text_blocks(state, passes.scan_block);
        return;
    }
    // Release: nothing more is set up for the workers.
    scan.gate.store(1, std::memory_order_release);
    platform::wake_waiting(scan.gate);
    write_segments(scan, worker_rooms[started]);
    for (unsigned i = 0; i < started; ++i) {
        platform::join_thread(helpers[i]);
    }

    // The workers are gone: what they left is the main thread's alone.
    state = scan.written_end.state;
    if (textio::output_failed()) {
        return;
    }
    switch (scan.end) {
    case segment_end::read_failure:
        textio::text_input.ended = true;
        textio::text_input.error = scan.read_error;
        return;
    case segment_end::ctrl_z:
    case segment_end::end_of_data:
        textio::text_input.ended = true;
        platform::set_standard_input_offset(scan.end_offset);
        return;
    case segment_end::none:
        break;
    }
    // Past the segments written out, the file is read as a stream: past the
    // size found at the start, or where the records came too thick.
    platform::set_standard_input_offset(plan.start + std::min(scan.next_write * scan.plan.segment_size, plan.size));
    scan_text_blocks(state, passes.scan_block);
}

}  // namespace builder
