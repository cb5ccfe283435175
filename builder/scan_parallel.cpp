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
// that the scan goes through them alone. The worker scans into its slot's
// buffer, and the hash file goes out in segment order: whoever finishes the
// segment that is next to be written holds the turn, the one right to
// standard output, and writes out that segment and every finished one after
// it. A segment whose records outgrow its slot waits for the turn and writes
// its records out itself as they come, so that memory stays bounded by the
// number of slots, whatever the input.
#include "builder/scan_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "builder/check.h"
#include "builder/segment_effect.h"
#include "platform/system.h"
#include "textio/line_sink.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace builder {

namespace {

// A run has a slot for each segment in flight, twice as many as workers so
// that a worker goes on while the segments before its last wait to be
// written.
constexpr std::size_t slots_per_worker = 2;
constexpr std::size_t slot_count = slots_per_worker * max_workers;
// Room for the records of a realistic segment several times over.
constexpr std::size_t slot_records_size = std::size_t{16} * 1024;
static_assert(slot_records_size > 2 * textio::max_lines_size);

// How a segment ends the text, if it does.
enum class segment_end { none, ctrl_z, end_of_data, read_failure };

// What a slot publishes of its segment, in its published word: the segment
// number times 4 plus one of these.
enum published_kind : std::uint64_t { nothing_yet = 0, effect_only = 1, end_state_too = 2 };

constexpr std::uint64_t published_word(std::uint64_t segment, published_kind kind)
{
    return segment << 2 | kind;
}

constexpr std::uint64_t segment_of(std::uint64_t published)
{
    return published >> 2;
}

constexpr published_kind kind_of(std::uint64_t published)
{
    return static_cast<published_kind>(published & 3);
}

// An effect in one word: its length (at most twice a segment) and three flags.
constexpr std::uint64_t pack(const segment_effect& e)
{
    return e.length << 3 | std::uint64_t{e.ends_text} << 2 | std::uint64_t{e.clears_pending} << 1 |
           std::uint64_t{e.odd_run};
}

constexpr segment_effect unpack_effect(std::uint64_t word)
{
    return {word >> 3, (word >> 2 & 1) != 0, (word >> 1 & 1) != 0, (word & 1) != 0};
}

// The state at the end of a segment, and whether the text has ended by then.
// Offsets stay far below 2^62: they count at most twice the file's bytes.
struct prefix {
    scan_state state;
    bool ended;
};

constexpr std::uint64_t pack(const prefix& p)
{
    return p.state.offset << 2 | std::uint64_t{p.ended} << 1 | std::uint64_t{p.state.pending_percent};
}

constexpr prefix unpack_prefix(std::uint64_t word)
{
    return {{word >> 2, (word & 1) != 0}, (word >> 1 & 1) != 0};
}

struct parallel_scan;

// Every member is initialized, so that the slots are initialized as the
// program is loaded, to zeros that take no memory until they are used.
struct segment_slot {
    // First, so that the slot's drain finds the slot from it. Its records;
    // owned by the worker of the segment, then by whoever writes it out.
    textio::line_sink lines = {};
    parallel_scan* scan = nullptr;

    // For the look-backs of later segments, a seqlock: the worker claiming
    // the slot stores the new number with nothing_yet, then the effect and
    // later the end state, each followed by its kind in published.
    std::atomic<std::uint64_t> published = 0;
    std::atomic<std::uint64_t> effect = 0;
    std::atomic<std::uint64_t> end_state = 0;

    // Under the scan's lock: the segment in the slot, whether its worker is
    // done with it, and whether that worker holds the turn.
    std::uint64_t segment = 0;
    bool done = false;
    bool holds_turn = false;

    // The worker's, handed over with done to whoever writes the segment out.
    prefix at_end = {};
    bool dropped = false;  // the text ended before the segment: it has no records
    segment_end end = segment_end::none;
    std::size_t text_used = 0;  // bytes of the segment the text used, its Ctrl-Z included
    int read_error = 0;

    char records[slot_records_size] = {};
};
static_assert(std::is_standard_layout_v<segment_slot>);

// The threads' one lock, held for as long as the guard lives but where it
// is let go for a while (unlock, then lock again).
class threads_lock {
public:
    threads_lock() { platform::lock_threads(); }
    ~threads_lock()
    {
        if (held_) {
            platform::unlock_threads();
        }
    }
    threads_lock(const threads_lock&) = delete;
    threads_lock& operator=(const threads_lock&) = delete;
    void unlock()
    {
        QUIPSCAN_CHECK(held_);
        platform::unlock_threads();
        held_ = false;
    }
    void lock()
    {
        QUIPSCAN_CHECK(!held_);
        platform::lock_threads();
        held_ = true;
    }

private:
    bool held_ = true;
};

// Marks a slot that holds no segment of the run.
constexpr std::uint64_t no_segment = ~std::uint64_t{0};

struct parallel_scan {
    segment_plan plan;
    scanner passes;  // the scanner whose passes the workers run
    std::uint64_t segment_count;
    std::size_t slots_used;  // the ring of slots that the run's segments take in turn
    scan_state start;

    // Under the threads' lock, whose work_moved condition is woken when the
    // turn, the next segment to write or stop move, and its slot_published
    // one for look-backs waiting on a slot.
    std::atomic<unsigned> looking = 0;  // look-backs waiting for a slot, or about to
    std::uint64_t next_claim = 0;
    std::uint64_t next_write = 0;
    std::uint64_t end_hint;  // no segment after this one is needed: the text ends in it or before
    bool writing = false;    // some worker holds the turn
    // Claim nothing more: the text has ended, or standard output failed.
    // Set only by whoever holds the turn, which no one gets once it is set.
    bool stop = false;
    // Filled in by whoever holds the turn, read once the workers are gone.
    prefix written_end;  // under the lock: the state after the segments written out
    segment_end end = segment_end::none;
    std::uint64_t end_offset = 0;  // the file offset just past the last byte the text used
    int read_error = 0;
};

constinit segment_slot slots[slot_count];
// The alignment and size of a read that a file opened for direct I/O
// (O_DIRECT) takes: a page, the largest logical block of a disk.
constexpr std::size_t page_size = 4096;
static_assert(max_segment_size % page_size == 0);

// Each worker's own: its segment's bytes, and what its count notes of them
// for its scan.
struct worker_room {
    alignas(page_size) unsigned char input[max_segment_size];
    segment_notes notes;
};
worker_room worker_rooms[max_workers];

segment_slot& slot_of(const parallel_scan& scan, std::uint64_t segment)
{
    return slots[segment % scan.slots_used];
}

// Segment sinks drain into standard output, once their segment holds the turn.
void drain_segment(textio::line_sink& lines);

// Takes the next segment, once its slot is free; false when there is none
// to take.
bool claim(parallel_scan& scan, std::uint64_t& segment)
{
    const threads_lock held;
    while (!scan.stop && scan.next_claim - scan.next_write >= scan.slots_used) {
        platform::wait_for(platform::thread_condition::work_moved);
    }
    const bool claimed = !scan.stop && scan.next_claim < scan.segment_count && scan.next_claim <= scan.end_hint;
    if (claimed) {
        segment = scan.next_claim++;
        // At most slots_used segments in flight: the slot taken is free.
        QUIPSCAN_CHECK(scan.next_claim - scan.next_write <= scan.slots_used);
        segment_slot& slot = slot_of(scan, segment);
        QUIPSCAN_CHECK(slot.segment == no_segment || slot.segment + scan.slots_used == segment);
        slot.segment = segment;
        slot.done = false;
        slot.holds_turn = false;
    }
    return claimed;
}

// Reads the whole segment unless the data ends or a read fails first;
// returns the bytes read, all of which count, a failure's error in error.
std::size_t read_segment(const parallel_scan& scan, std::uint64_t segment, unsigned char* buffer, std::size_t size,
                         int& error)
{
    // A file opened for direct I/O is read in whole pages: a short last
    // segment asks for its last page whole, and keeps its own bytes of it.
    const std::size_t wanted = std::min((size + page_size - 1) / page_size * page_size, max_segment_size);
    std::size_t got = 0;
    const std::uint64_t offset = scan.plan.start + segment * scan.plan.segment_size;
    while (got < size) {
        const platform::read_result result =
            platform::read_standard_input_at(buffer + got, (got == 0 ? wanted : size) - got, offset + got);
        if (result.count < 0) {
            error = result.error;
            break;
        }
        if (result.count == 0) {
            break;
        }
        got += static_cast<std::size_t>(result.count);
    }
    return std::min(got, size);
}

void publish(parallel_scan& scan, segment_slot& slot, published_kind kind)
{
    // Sequentially consistent, as the count of look-backs read next and as
    // their own count and look: either a look-back about to wait sees what
    // is published here, or this sees it waiting. Whoever sees the kind sees
    // what it stands for.
    slot.published.store(published_word(slot.segment, kind), std::memory_order_seq_cst);
    if (scan.looking.load(std::memory_order_seq_cst) != 0) {
        // Once the lock is had, a look-back that looked before the word
        // changed is waiting.
        {
            const threads_lock passed;
        }
        platform::wake_all(platform::thread_condition::slot_published);
    }
}

// How often a look-back looks again, a pause apart, before it sleeps: the
// segment it waits for is mostly a few microseconds from publishing, less
// than a sleep and a wake-up take.
constexpr int looks_before_sleeping = 256;

void pause_a_little()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps until slot's published word is no longer word, after looking
// again for a moment.
void wait_for_change(parallel_scan& scan, const segment_slot& slot, std::uint64_t word)
{
    for (int look = 0; look < looks_before_sleeping; ++look) {
        // Acquire, as the look-back's own load: what the new word stands for.
        if (slot.published.load(std::memory_order_acquire) != word) {
            return;
        }
        pause_a_little();
    }
    const threads_lock held;
    scan.looking.fetch_add(1, std::memory_order_seq_cst);
    while (slot.published.load(std::memory_order_seq_cst) == word) {
        platform::wait_for(platform::thread_condition::slot_published);
    }
    // Relaxed: a publisher that still sees this one only wakes the others.
    scan.looking.fetch_sub(1, std::memory_order_relaxed);
}

// What the seqlock of a slot tells of a segment when it is read.
enum class slot_found {
    not_yet,    // the slot has not published the segment's effect yet (or holds an earlier one)
    reused,     // the segment has been written out and the slot taken by a later one
    effect,     // the segment's effect, in value
    end_state,  // the segment's end state, in value
};

struct slot_reading {
    slot_found found;
    std::uint64_t word;   // the published word read, for a wait on its change
    std::uint64_t value;  // the effect or the end state, packed
};

// The seqlock read of what slot holds of segment: the word, the value it
// stands for, and the word again, which shows a new segment claiming the
// slot while the value was read.
slot_reading read_slot(const segment_slot& slot, std::uint64_t segment)
{
    // Acquire: the effect or end state published with this word.
    const std::uint64_t word = slot.published.load(std::memory_order_acquire);
    if (segment_of(word) < segment || (segment_of(word) == segment && kind_of(word) == nothing_yet)) {
        return {slot_found::not_yet, word, 0};
    }
    if (segment_of(word) > segment) {
        return {slot_found::reused, word, 0};
    }
    const bool end_known = kind_of(word) == end_state_too;
    // Acquire: a value stored by a new segment of the slot comes with that
    // segment's number in the word, which the check reads next.
    const std::uint64_t value =
        end_known ? slot.end_state.load(std::memory_order_acquire) : slot.effect.load(std::memory_order_acquire);
    // Relaxed: ordered after the value's acquire load.
    if (segment_of(slot.published.load(std::memory_order_relaxed)) != segment) {
        return {slot_found::reused, word, 0};
    }
    return {end_known ? slot_found::end_state : slot_found::effect, word, value};
}

// The state at the start of segment, from the effects and end states that
// the segments before it publish: the decoupled look-back.
prefix look_back(parallel_scan& scan, std::uint64_t segment)
{
    // The look-back goes down to floor, whose start is floor_start.
    std::uint64_t floor = 0;
    prefix floor_start = {scan.start, false};
    for (;;) {
        segment_effect before = no_effect;  // of the segments after the one looked at
        std::uint64_t at = segment;
        bool reused = false;
        while (at > floor && !reused) {
            const segment_slot& slot = slot_of(scan, at - 1);
            const slot_reading read = read_slot(slot, at - 1);
            switch (read.found) {
            case slot_found::not_yet:
                wait_for_change(scan, slot, read.word);
                continue;
            case slot_found::reused:
                reused = true;
                continue;
            case slot_found::end_state: {
                const prefix end = unpack_prefix(read.value);
                return end.ended ? end : prefix{after(before, end.state), before.ends_text};
            }
            case slot_found::effect:
                before = then(unpack_effect(read.value), before);
                --at;
                continue;
            }
        }
        if (!reused) {
            return floor_start.ended ? floor_start : prefix{after(before, floor_start.state), before.ends_text};
        }
        // A segment looked at has been written out, and its slot taken
        // again: from the segments not yet written out, whose slots stay,
        // down to the state after the last one that has been.
        const threads_lock held;
        floor = scan.next_write;
        floor_start = scan.written_end;
    }
}

// Writes out the records of segment_slot, which the caller's worker holds
// the turn for, and notes how the text ends in it. Under no lock.
void write_out(parallel_scan& scan, segment_slot& slot)
{
    if (!slot.dropped) {
        textio::put_lines(textio::standard_output_lines(), slot.records,
                          static_cast<std::size_t>(slot.lines.next - slot.records));
        slot.lines.next = slot.records;
        if (slot.end != segment_end::none && scan.end == segment_end::none) {
            scan.end = slot.end;
            scan.end_offset = scan.plan.start + slot.segment * scan.plan.segment_size + slot.text_used;
            scan.read_error = slot.read_error;
        }
    }
}

// The worker is done with its segment: it is written out now if it is the
// next, with every finished segment after it, by whoever holds the turn.
void finish(parallel_scan& scan, segment_slot& done)
{
    {
        threads_lock held;
        done.done = true;
        if (!done.holds_turn) {
            if (scan.writing || scan.next_write != done.segment || scan.stop) {
                return;
            }
            scan.writing = true;
        }
        for (segment_slot* slot = &done;;) {
            // The slot written out is the next one, by the one turn holder.
            QUIPSCAN_CHECK(scan.writing && slot->segment == scan.next_write && slot->done);
            held.unlock();
            write_out(scan, *slot);
            held.lock();
            slot->holds_turn = false;
            scan.written_end = slot->at_end;
            ++scan.next_write;
            if (slot->end != segment_end::none || textio::output_failed()) {
                scan.stop = true;  // by the turn holder alone, which no one gets once it is set
            }
            slot = &slot_of(scan, scan.next_write);
            if (scan.stop || slot->segment != scan.next_write || !slot->done) {
                break;
            }
        }
        scan.writing = false;
    }
    platform::wake_all(platform::thread_condition::work_moved);
}

void drain_segment(textio::line_sink& lines)
{
    segment_slot& slot = *reinterpret_cast<segment_slot*>(&lines);
    if (!slot.holds_turn) {
        bool stopped = false;
        {
            parallel_scan& scan = *slot.scan;
            const threads_lock held;
            while (!scan.stop && (scan.writing || scan.next_write != slot.segment)) {
                platform::wait_for(platform::thread_condition::work_moved);
            }
            stopped = scan.stop;
            if (!stopped) {
                scan.writing = true;
                slot.holds_turn = true;
            }
        }
        if (stopped) {
            lines.next = slot.records;  // nothing of it will be written
            return;
        }
    }
    textio::put_lines(textio::standard_output_lines(), slot.records,
                      static_cast<std::size_t>(lines.next - slot.records));
    lines.next = slot.records;
}

void note_end(parallel_scan& scan, std::uint64_t segment)
{
    const threads_lock held;
    if (segment < scan.end_hint) {
        scan.end_hint = segment;
    }
}

void work(parallel_scan& scan, worker_room& room)
{
    unsigned char* const input = room.input;
    std::uint64_t segment = 0;
    while (claim(scan, segment)) {
        segment_slot& slot = slot_of(scan, segment);
        // The seqlock's first step: the slot's new segment before anything
        // of it. Relaxed: the values stored after it are released.
        slot.published.store(published_word(segment, nothing_yet), std::memory_order_relaxed);

        const std::uint64_t left = scan.plan.size - segment * scan.plan.segment_size;
        const std::size_t size =
            left < scan.plan.segment_size ? static_cast<std::size_t>(left) : scan.plan.segment_size;
        slot.read_error = 0;
        // The bytes before a failing read are text, as a stream reads them;
        // a Ctrl-Z among them ends the text before the failure.
        const std::size_t bytes = read_segment(scan, segment, input, size, slot.read_error);
        const text_count counted = scan.passes.count_text(input, bytes, room.notes);
        const std::size_t text = counted.size;
        segment_effect effect = effect_of_count(input, bytes, counted);
        slot.end = effect.ends_text       ? segment_end::ctrl_z
                   : slot.read_error != 0 ? segment_end::read_failure
                   : bytes < size         ? segment_end::end_of_data
                                          : segment_end::none;
        effect.ends_text = slot.end != segment_end::none;
        // The file offset is to be left just past a Ctrl-Z that ends the text.
        slot.text_used = slot.end == segment_end::ctrl_z ? text + 1 : bytes;
        // Release: with the number stored above, for the seqlock's check.
        slot.effect.store(pack(effect), std::memory_order_release);
        publish(scan, slot, effect_only);
        if (effect.ends_text) {
            note_end(scan, segment);
        }

        const prefix start = look_back(scan, segment);
        slot.at_end = start.ended ? start : prefix{after(effect, start.state), effect.ends_text};
        slot.end_state.store(pack(slot.at_end), std::memory_order_release);
        publish(scan, slot, end_state_too);

        slot.dropped = start.ended;
        slot.lines = {slot.records, slot.records + slot_records_size,
                      slot.records + slot_records_size - textio::max_lines_size, drain_segment};
        if (!slot.dropped) {
            scan_state state = start.state;
            scan.passes.scan_counted(input, bytes, room.notes, state, slot.lines);
        }
        finish(scan, slot);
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
    work(*worker.scan, *worker.room);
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
    for (segment_slot& slot : slots) {
        // What an earlier run left is gone. Relaxed: the workers start after it.
        slot.published.store(published_word(0, nothing_yet), std::memory_order_relaxed);
        slot.segment = no_segment;
        slot.done = false;
        slot.scan = &scan;
    }

    // The main thread is a worker too. A thread the system will not start
    // leaves its share to the others.
    worker_start starts[max_workers];
    platform::thread_id helpers[max_workers];
    unsigned started = 0;
    for (; started + 1 < workers; ++started) {
        starts[started] = {&scan, &worker_rooms[started + 1]};
        if (!platform::start_thread(run_worker, &starts[started], helpers[started])) {
            break;
        }
    }
    work(scan, worker_rooms[0]);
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
    // Past the size found at the start, the file is read as a stream.
    platform::set_standard_input_offset(plan.start + plan.size);
    scan_text_blocks(state, passes.scan_block);
}

}  // namespace builder
