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
// A look-back that would wait guesses instead, and scans meanwhile: a
// segment not counted yet is taken to add as many stored bytes as it has,
// as text whose lines all end in CR LF does (one fewer if it is the one
// just before and this segment begins with an LF: its CR ends the other),
// and to leave no percent sign pending. Once the start is known, the
// records stay if the guess was right; else they are scanned again.
//
// The count and the scan are the two passes of a segment scanner
// (segment_scanner.h): with AVX2, counting notes where the stops are, so
// that the scan goes through them alone. The worker scans into its slot's
// buffer. The main thread is the writer, the one thread that writes to
// standard output: it takes the slots in segment order and writes their
// records out in large pieces while the workers go on reading, and takes a
// segment itself while the next one to write is not done. A segment whose
// records outgrow its slot hands them to the writer half a slot at a time,
// and fills one half while the other is written out; memory stays bounded
// by the number of slots, whatever the input.
//
// Every wait is for one thing to change, and sleeps on a bell of its own:
// a look-back on the slot it reads, the writer on its own, a worker that
// wants a segment on the slots' bell. A change wakes the threads waiting
// for it, and no others.
#include "builder/scan_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "builder/check.h"
#include "builder/segment_effect.h"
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
// Two halves, each room for the records of a realistic segment twice over.
constexpr std::size_t slot_half_size = std::size_t{6} * 1024;
static_assert(slot_half_size > textio::max_lines_size);

// How a segment ends the text, if it does.
enum class segment_end { none, ctrl_z, end_of_data, read_failure };

// What a slot publishes of its segment, in its published word: the segment
// number times 4 plus one of these.
enum published_kind : std::uint64_t { nothing_yet = 0, effect_only = 1, end_state_too = 2 };

// Where a slot's segment is between its worker and the writer, in its
// stage word: the segment number times 4 plus one of these.
enum stage_kind : std::uint64_t {
    free_for = 0,  // the slot may be taken by the segment: the one before it is written out
    done = 1,      // the worker is done with the segment: the writer writes out the rest
};

constexpr std::uint64_t published_word(std::uint64_t segment, published_kind kind)
{
    return segment << 2 | kind;
}

constexpr std::uint64_t stage_word(std::uint64_t segment, stage_kind kind)
{
    return segment << 2 | kind;
}

constexpr std::uint64_t segment_of(std::uint64_t published)
{
    return published >> 2;
}

// A count of a slot's halves handed to the writer or written out by it,
// with the segment it counts for: a count left by the slot's last segment
// is never taken for the new one's.
constexpr std::uint64_t halves_word(std::uint64_t segment, std::uint32_t count)
{
    return segment << 32 | count;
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

// Where threads waiting for a change sleep: rings counts the wake-ups,
// sleepers the threads about to sleep or asleep.
struct bell {
    std::atomic<std::uint32_t> rings = 0;
    std::atomic<std::uint32_t> sleepers = 0;
};

// Every member is initialized, so that the slots are initialized as the
// program is loaded, to zeros that take no memory until they are used.
struct segment_slot {
    // First, so that the slot's drain finds the slot from it. Its records,
    // in the half being filled: the worker's, then the writer's once the
    // stage says done.
    textio::line_sink lines = {};
    parallel_scan* scan = nullptr;

    // For the look-backs of later segments, a seqlock: the worker taking
    // the slot stores the new number with nothing_yet, then the effect and
    // later the end state, each followed by its kind in published.
    std::atomic<std::uint64_t> published = 0;
    std::atomic<std::uint64_t> effect = 0;
    std::atomic<std::uint64_t> end_state = 0;
    // The hand-off of the slot between worker and writer (stage_kind), and
    // of its full halves (halves_word): the halves the worker has handed
    // over, each noted in half_used, and those the writer has written out.
    std::atomic<std::uint64_t> stage = 0;
    std::atomic<std::uint64_t> halves_handed = 0;
    std::atomic<std::uint64_t> halves_written = 0;
    bell changed;  // for the look-backs, and for the worker the halves written out

    // The worker's: its segment, the halves it has handed over, and
    // whether the worker is the writer, which writes its records itself.
    std::uint64_t segment = 0;
    std::uint32_t handed = 0;
    bool by_writer = false;
    std::size_t half_used[2] = {};

    // The worker's, handed over with done to the writer.
    prefix at_end = {};
    bool dropped = false;  // the text ended before the segment: it has no records
    segment_end end = segment_end::none;
    std::size_t text_used = 0;  // bytes of the segment the text used, its Ctrl-Z included
    int read_error = 0;
    bool guess_spoiled = false;  // the records from a guessed start outgrew the slot

    // The two halves, one after the other: the records from a guessed
    // start may fill both before either is handed over.
    char records[2 * slot_half_size] = {};
};
static_assert(std::is_standard_layout_v<segment_slot>);

const char* half_of(const segment_slot& slot, std::uint32_t half)
{
    return slot.records + half * slot_half_size;
}

// The threads' one lock, held for as long as the guard lives.
class threads_lock {
public:
    threads_lock() { platform::lock_threads(); }
    ~threads_lock() { platform::unlock_threads(); }
    threads_lock(const threads_lock&) = delete;
    threads_lock& operator=(const threads_lock&) = delete;
};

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
    // Take nothing more and wait for nothing: the text has ended or
    // standard output failed. Set by the writer alone, which then rings
    // every slot's bell.
    std::atomic<bool> stop = false;
    // Opened (1) once every worker is started: a new thread often runs first
    // on the processor of the thread that started it, and would hold up the
    // starting of the rest.
    std::atomic<std::uint32_t> gate = 0;
    // Where workers wait for the slot of the next segment to be free, and
    // how many of them are looking for it before they sleep: a worker that
    // looks takes the slot, so the writer need not wake one.
    bell slot_freed;
    std::atomic<unsigned> claimants_looking = 0;
    // Where the writer waits for the segment it is to write next, in
    // writer_at. A worker done with a segment wakes it only once a batch of
    // segments from there is done, or the writer is needed at once: a
    // worker waits for a slot or hands records over, no segment is left,
    // or the text ends. Relaxed: a worker that reads an earlier segment
    // wakes the writer sooner.
    bell writer_waits;
    std::atomic<std::uint64_t> writer_at = 0;
    std::uint64_t wake_batch = 1;

    // The writer's, under the lock for look-backs: the segments written
    // out, and the state after them.
    std::uint64_t next_write = 0;
    prefix written_end;
    // The writer's own: the bytes of records written out, and whether
    // nothing more is to be written.
    std::uint64_t records_written = 0;
    bool writing_ended = false;
    // The writer's, read once the workers are gone.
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
worker_room worker_rooms[max_workers + 1];  // the last for the main thread, at the most

// How a worker's guesses went, beside its room: all of them in a page or
// two, each on a cache line of its own. After wrong guesses in a row the
// worker passes over the next 1, 2, 4 ... up to 64 chances to guess: in
// text with lone LFs every guess is wrong, and costs a second count and
// scan.
struct alignas(64) worker_guesses {
    unsigned misses_in_a_row;
    unsigned chances_to_pass;
    guess_counts counts;
};
worker_guesses guesses_of_rooms[max_workers + 1];

worker_guesses& guesses_of(const worker_room& room)
{
    return guesses_of_rooms[&room - worker_rooms];
}

segment_slot& slot_of(const parallel_scan& scan, std::uint64_t segment)
{
    return slots[segment % scan.slots_used];
}

// The bytes of segment: the last may be short.
std::size_t size_of(const parallel_scan& scan, std::uint64_t segment)
{
    const std::uint64_t left = scan.plan.size - segment * scan.plan.segment_size;
    return left < scan.plan.segment_size ? static_cast<std::size_t>(left) : scan.plan.segment_size;
}

guess_counts last_run_guesses = {};

// How often a wait looks again, a pause apart, before it sleeps: what it
// waits for is mostly a few microseconds away, less than a sleep and a
// wake-up take.
constexpr int looks_before_sleeping = 256;

void pause_a_little()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

enum class waking { all, one };

// Wakes whoever waits on a bell, or one of them, after a change of what
// they wait for. The change is stored sequentially consistent, as the
// count of sleepers read here and as a sleeper's own count and look:
// either the sleeper sees the change, or this sees the sleeper.
void ring(bell& b, waking who = waking::all)
{
    if (b.sleepers.load(std::memory_order_seq_cst) != 0) {
        // Release: a sleeper that sees the new count sees the change.
        b.rings.fetch_add(1, std::memory_order_release);
        if (who == waking::all) {
            platform::wake_waiting(b.rings);
        } else {
            platform::wake_one_waiting(b.rings);
        }
    }
}

// Waits until ready() holds or the run stops, looking again for a moment
// before it sleeps on the bell, counted in looking if that is given;
// returns false when it stopped. ready() loads what it looks at
// sequentially consistent (see ring).
template <class Ready>
bool wait_on(const parallel_scan& scan, bell& b, Ready ready, std::atomic<unsigned>* looking = nullptr)
{
    // Sequentially consistent, as the change that a looker then sees (see
    // write_next).
    if (looking != nullptr) {
        looking->fetch_add(1, std::memory_order_seq_cst);
    }
    bool found = false;
    for (int look = 0; look < looks_before_sleeping; ++look) {
        found = ready();
        // Relaxed: it is looked at again before the wait sleeps.
        if (found || scan.stop.load(std::memory_order_relaxed)) {
            break;
        }
        pause_a_little();
    }
    if (looking != nullptr) {
        looking->fetch_sub(1, std::memory_order_seq_cst);
    }
    if (found) {
        return true;
    }
    for (;;) {
        b.sleepers.fetch_add(1, std::memory_order_seq_cst);
        // Acquire: a count rung after a change comes with that change.
        const std::uint32_t seen = b.rings.load(std::memory_order_acquire);
        const bool is_ready = ready();
        const bool stopped = scan.stop.load(std::memory_order_seq_cst);
        if (!is_ready && !stopped) {
            platform::wait_while(b.rings, seen);
        }
        // Relaxed: a ring that still counts this sleeper only wakes in vain.
        b.sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (is_ready || stopped) {
            return is_ready;
        }
    }
}

bool stage_is(const segment_slot& slot, std::uint64_t word)
{
    // Acquire (sequentially consistent, for wait_on): what the stage hands over.
    return slot.stage.load(std::memory_order_seq_cst) == word;
}

void set_stage(segment_slot& slot, std::uint64_t word)
{
    // Release (sequentially consistent, for ring): what the stage hands over.
    slot.stage.store(word, std::memory_order_seq_cst);
}

// After a worker has handed segment over, done: wakes the writer if a
// batch is done from where it waits, or the text ends in the segment, or
// it is the last. The slot is the writer's by now, so what the worker
// knew of it comes as ends_text.
void segment_done(parallel_scan& scan, std::uint64_t segment, bool ends_text)
{
    if (segment + 1 >= scan.writer_at.load(std::memory_order_relaxed) + scan.wake_batch ||
        segment + 1 == scan.segment_count || ends_text) {
        ring(scan.writer_waits);
    }
}

// A segment sink hands a full half to the writer.
void drain_segment(textio::line_sink& lines);

// Takes the next segment, once its slot is free; false when there is none
// to take. A worker takes a segment only when it can start on it, so that
// no segment waits for a worker that waits for something else.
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
            // Sequentially consistent when taken, as the look at the next
            // slot below and the writer's store and look (write_next):
            // either this sees the next slot freed, or the writer sees the
            // segment taken. Relaxed when not: it is looked at again.
            if (scan.next_claim.compare_exchange_weak(segment, segment + 1, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        if (!wait) {
            return false;
        }
        // Until the next segment's slot is free, or the segment is taken;
        // the writer frees it.
        ring(scan.writer_waits);
        const std::uint64_t wanted = segment;
        if (!wait_on(
                scan, scan.slot_freed,
                [&] {
                    const std::uint64_t next = scan.next_claim.load(std::memory_order_seq_cst);
                    return next != wanted || stage_is(slot_of(scan, next), stage_word(next, free_for));
                },
                &scan.claimants_looking)) {
            return false;
        }
    }
    // A freed slot wakes one sleeping worker, and the writer wakes one
    // only for the slot of the next segment to take: if the slot after
    // this one is free too, this worker wakes another.
    const std::uint64_t next = segment + 1;
    if (next < scan.segment_count && stage_is(slot_of(scan, next), stage_word(next, free_for))) {
        ring(scan.slot_freed, waking::one);
    }
    segment_slot& slot = slot_of(scan, segment);
    // The slot taken is free: the segment before in it is written out.
    QUIPSCAN_CHECK(segment < scan.slots_used || slot.segment + scan.slots_used == segment);
    slot.segment = segment;
    slot.handed = 0;
    slot.by_writer = false;
    return true;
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

void publish(segment_slot& slot, published_kind kind)
{
    // Release (sequentially consistent, for ring): whoever sees the kind
    // sees what it stands for.
    slot.published.store(published_word(slot.segment, kind), std::memory_order_seq_cst);
    ring(slot.changed);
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
    std::uint64_t value;  // the effect or the end state, packed
};

// The seqlock read of what slot holds of segment: the word, the value it
// stands for, and the word again, which shows a new segment claiming the
// slot while the value was read.
slot_reading read_slot(const segment_slot& slot, std::uint64_t segment)
{
    // Acquire (sequentially consistent, for wait_on): the effect or end
    // state published with this word.
    const std::uint64_t word = slot.published.load(std::memory_order_seq_cst);
    if (segment_of(word) < segment || (segment_of(word) == segment && kind_of(word) == nothing_yet)) {
        return {slot_found::not_yet, 0};
    }
    if (segment_of(word) > segment) {
        return {slot_found::reused, 0};
    }
    const bool end_known = kind_of(word) == end_state_too;
    // Acquire: a value stored by a new segment of the slot comes with that
    // segment's number in the word, which the check reads next.
    const std::uint64_t value =
        end_known ? slot.end_state.load(std::memory_order_acquire) : slot.effect.load(std::memory_order_acquire);
    // Relaxed: ordered after the value's acquire load.
    if (segment_of(slot.published.load(std::memory_order_relaxed)) != segment) {
        return {slot_found::reused, 0};
    }
    return {end_known ? slot_found::end_state : slot_found::effect, value};
}

// The state at the start of segment, from the effects and end states that
// the segments before it publish: the decoupled look-back. False when the
// run stopped while it waited. With guessed given it does not wait, and
// guesses the effect of any segment not counted yet (see the top of this
// file), line_feed_first telling whether segment begins with an LF;
// guessed tells whether it did.
bool look_back(const parallel_scan& scan, std::uint64_t segment, prefix& start, bool* guessed = nullptr,
               bool line_feed_first = false)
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
                if (guessed != nullptr) {
                    *guessed = true;
                    const bool cr_of_next = at == segment && line_feed_first;
                    before = then({size_of(scan, at - 1) - cr_of_next, false, true, false}, before);
                    --at;
                    continue;
                }
                if (!wait_on(scan, slot.changed,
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

// Lines into a half of slot's records. Its drain is called once they could
// run past the half's end, which the lines may reach.
textio::line_sink half_sink(segment_slot& slot, std::uint32_t half)
{
    char* const start = slot.records + half * slot_half_size;
    return {start, start + slot_half_size, start + slot_half_size, drain_segment};
}

bool write_next(parallel_scan& scan);

// The records of a guessed start are the writer's only once the guess
// holds: past the slot's end they are dropped, and scanned again.
void drain_guess(textio::line_sink& lines)
{
    segment_slot& slot = *reinterpret_cast<segment_slot*>(&lines);
    slot.guess_spoiled = true;
    lines.next = slot.records;
}

void drain_segment(textio::line_sink& lines)
{
    segment_slot& slot = *reinterpret_cast<segment_slot*>(&lines);
    if (slot.by_writer) {
        // The writer's own segment: it writes out the segments before it,
        // then what it has of its own.
        parallel_scan& scan = *slot.scan;
        while (!scan.writing_ended && scan.next_write < slot.segment) {
            write_next(scan);
        }
        if (!scan.writing_ended) {
            const auto size = static_cast<std::size_t>(lines.next - slot.records);
            textio::put_lines(textio::standard_output_lines(), slot.records, size);
            scan.records_written += size;
        }
        slot.lines = half_sink(slot, 0);
        return;
    }
    const std::uint32_t half = slot.handed % 2;
    slot.half_used[half] = static_cast<std::size_t>(lines.next - half_of(slot, half));
    ++slot.handed;
    // Release (sequentially consistent, for ring): the half and its size.
    slot.halves_handed.store(halves_word(slot.segment, slot.handed), std::memory_order_seq_cst);
    ring(slot.scan->writer_waits);
    // The other half is free once the writer has written out every half
    // handed before this one; the first time, it has not been used. Should
    // the run stop, nothing more is written.
    if (slot.handed > 1) {
        const std::uint64_t other_written = halves_word(slot.segment, slot.handed - 1);
        wait_on(*slot.scan, slot.changed,
                [&] { return slot.halves_written.load(std::memory_order_seq_cst) >= other_written; });
    }
    slot.lines = half_sink(slot, 1 - half);
}

void note_end(parallel_scan& scan, std::uint64_t segment)
{
    // Relaxed: a hint, the least of the segments that end the text.
    std::uint64_t hint = scan.end_hint.load(std::memory_order_relaxed);
    while (segment < hint && !scan.end_hint.compare_exchange_weak(hint, segment, std::memory_order_relaxed)) {
    }
}

// Reads and counts the segment of slot into room, and publishes its
// effect; returns the effect, and the bytes read in bytes.
segment_effect count_segment(parallel_scan& scan, worker_room& room, segment_slot& slot, std::size_t& bytes)
{
    const std::uint64_t segment = slot.segment;
    // The seqlock's first step: the slot's new segment before anything
    // of it. Relaxed: the values stored after it are released.
    slot.published.store(published_word(segment, nothing_yet), std::memory_order_relaxed);

    const std::size_t size = size_of(scan, segment);
    slot.read_error = 0;
    // The bytes before a failing read are text, as a stream reads them;
    // a Ctrl-Z among them ends the text before the failure.
    bytes = read_segment(scan, segment, room.input, size, slot.read_error);
    const text_count counted = scan.passes.count_text(room.input, bytes, room.notes);
    segment_effect effect = effect_of_count(room.input, bytes, counted);
    slot.end = effect.ends_text       ? segment_end::ctrl_z
               : slot.read_error != 0 ? segment_end::read_failure
               : bytes < size         ? segment_end::end_of_data
                                      : segment_end::none;
    effect.ends_text = slot.end != segment_end::none;
    // The file offset is to be left just past a Ctrl-Z that ends the text.
    slot.text_used = slot.end == segment_end::ctrl_z ? counted.size + 1 : bytes;
    // Release: with the number stored above, for the seqlock's check.
    slot.effect.store(pack(effect), std::memory_order_release);
    publish(slot, effect_only);
    if (effect.ends_text) {
        note_end(scan, segment);
    }
    return effect;
}

// Looks back without waiting for the start of slot's segment, of bytes in
// room; where that guesses, scans from the guess into the slot, unless the
// worker passes this chance. Returns whether it scanned; guessed tells
// whether start is a guess.
bool scan_from_guess(const parallel_scan& scan, worker_room& room, segment_slot& slot, std::size_t bytes, prefix& start,
                     bool& guessed)
{
    look_back(scan, slot.segment, start, &guessed, bytes > 0 && room.input[0] == textio::line_feed);
    if (!guessed || start.ended) {
        return false;
    }
    worker_guesses& tried = guesses_of(room);
    if (tried.chances_to_pass > 0) {
        --tried.chances_to_pass;
        return false;
    }
    slot.guess_spoiled = false;
    char* const end = slot.records + sizeof slot.records;
    slot.lines = {slot.records, end, end, drain_guess};
    scan_state state = start.state;
    scan.passes.scan_counted(room.input, bytes, room.notes, state, slot.lines);
    return true;
}

// Notes how a guess of room's worker went.
void note_guess(const worker_room& room, bool held)
{
    worker_guesses& tried = guesses_of(room);
    if (held) {
        ++tried.counts.right;
        tried.misses_in_a_row = 0;
    } else {
        ++tried.counts.wrong;
        tried.chances_to_pass = 1U << (tried.misses_in_a_row < 6 ? tried.misses_in_a_row : 6);
        ++tried.misses_in_a_row;
    }
}

// Scans slot's segment of bytes in room from start into the slot's first
// half, counting it again first if a scan took its notes' offsets before.
void scan_segment(const parallel_scan& scan, worker_room& room, segment_slot& slot, std::size_t bytes, scan_state start,
                  bool count_again)
{
    slot.lines = half_sink(slot, 0);
    if (count_again) {
        scan.passes.count_text(room.input, bytes, room.notes);
    }
    scan.passes.scan_counted(room.input, bytes, room.notes, start, slot.lines);
}

// Reads, counts and scans segment into its slot, and hands it to the
// writer; false when the run stopped while the look-back waited. Its parts
// are functions of their own, so that their locals are off the stack while
// the segment is scanned: the main thread's stack may be small.
bool take_segment(parallel_scan& scan, worker_room& room, std::uint64_t segment)
{
    segment_slot& slot = slot_of(scan, segment);
    std::size_t bytes = 0;
    const segment_effect effect = count_segment(scan, room, slot, bytes);
    prefix start;
    bool guessed = false;
    const bool guessing = scan_from_guess(scan, room, slot, bytes, start, guessed);
    const scan_state guess = start.state;
    if (guessed && !look_back(scan, segment, start)) {
        return false;
    }
    slot.at_end = start.ended ? start : prefix{after(effect, start.state), effect.ends_text};
    slot.end_state.store(pack(slot.at_end), std::memory_order_release);
    publish(slot, end_state_too);

    slot.dropped = start.ended;
    const bool guess_held = guessing && !slot.guess_spoiled && !start.ended && start.state.offset == guess.offset &&
                            start.state.pending_percent == guess.pending_percent;
    if (guessing) {
        note_guess(room, guess_held);
    }
    if (guess_held) {
        slot.lines.drain = drain_segment;
    } else if (!slot.dropped) {
        scan_segment(scan, room, slot, bytes, start.state, guessing);
    } else {
        slot.lines = half_sink(slot, 0);
    }
    const bool ends_text = slot.end != segment_end::none;
    set_stage(slot, stage_word(segment, done));
    segment_done(scan, segment, ends_text);
    return true;
}

void work(parallel_scan& scan, worker_room& room)
{
    std::uint64_t segment = 0;
    while (claim(scan, segment) && take_segment(scan, room, segment)) {
    }
}

// Writes out what the writer is handed of segment, in the segment's slot:
// its halves as they fill, and once the worker is done the rest. Returns
// the bytes of records written.
std::uint64_t write_out(parallel_scan& scan, segment_slot& slot, std::uint64_t segment)
{
    std::uint64_t records = 0;
    const std::uint64_t done_word = stage_word(segment, done);
    // Relaxed: see writer_at.
    scan.writer_at.store(segment, std::memory_order_relaxed);
    for (std::uint32_t written = 0;;) {
        // The writer alone stops the run, so its waits end only when ready.
        const std::uint64_t unwritten = halves_word(segment, written);
        wait_on(scan, scan.writer_waits, [&] {
            return slot.halves_handed.load(std::memory_order_seq_cst) > unwritten || stage_is(slot, done_word);
        });
        // Acquire: the half and its size, handed before the count.
        if (slot.halves_handed.load(std::memory_order_acquire) > unwritten) {
            const std::uint32_t half = written % 2;
            textio::put_lines(textio::standard_output_lines(), half_of(slot, half), slot.half_used[half]);
            records += slot.half_used[half];
            ++written;
            // Release (sequentially consistent, for ring): the half is free again.
            slot.halves_written.store(halves_word(segment, written), std::memory_order_seq_cst);
            ring(slot.changed);
            continue;
        }
        // Done, with every half handed written out: the rest is in the half
        // being filled, or in both from a guess, which hands none over.
        const char* const rest = half_of(slot, written % 2);
        const auto size = static_cast<std::size_t>(slot.lines.next - rest);
        textio::put_lines(textio::standard_output_lines(), rest, size);
        return records + size;
    }
}

// Once this much of the file is written out, and its records are more
// than half as long, the rest of the file is read as a stream: writing is
// then the whole run, and the workers only hand the writer records half a
// slot at a time (64 MiB of percent signs: 0.30 s against 0.22 s).
constexpr std::uint64_t text_before_judging = std::uint64_t{256} << 10;

// Writes out the next segment, once it comes; notes in writing_ended
// when nothing more is to be written.
bool write_next(parallel_scan& scan)
{
    const std::uint64_t segment = scan.next_write;
    segment_slot& slot = slot_of(scan, segment);
    scan.records_written += write_out(scan, slot, segment);
    // The text ends in or before the segment the writer stops after.
    QUIPSCAN_CHECK(!slot.dropped);
    if (slot.end != segment_end::none) {
        scan.end = slot.end;
        scan.end_offset = scan.plan.start + segment * scan.plan.segment_size + slot.text_used;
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
        scan.writing_ended = true;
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
    while (!scan.writing_ended && scan.next_write < scan.segment_count) {
        std::uint64_t segment = 0;
        if (!stage_is(slot_of(scan, scan.next_write), stage_word(scan.next_write, done)) &&
            claim(scan, segment, false)) {
            slot_of(scan, segment).by_writer = true;
            take_segment(scan, own, segment);
            continue;
        }
        write_next(scan);
    }
    // Every segment is written out, or none will be: the workers end.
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
    work(*worker.scan, *worker.room);
}

}  // namespace

guess_counts last_guesses()
{
    return last_run_guesses;
}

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
        slots[i].published.store(published_word(0, nothing_yet), std::memory_order_relaxed);
        slots[i].stage.store(stage_word(i, free_for), std::memory_order_relaxed);
        slots[i].halves_handed.store(0, std::memory_order_relaxed);
        slots[i].halves_written.store(0, std::memory_order_relaxed);
        slots[i].scan = &scan;
    }

    last_run_guesses = {};
    std::fill(std::begin(guesses_of_rooms), std::end(guesses_of_rooms), worker_guesses{});
    // The workers run on threads of their own, the main thread writes. A
    // thread the system will not start leaves its share to the others; with
    // none started, the file is read as a stream.
    // Off the stack: the main thread's may be small, and its scans go deep.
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
    for (const worker_guesses& tried : guesses_of_rooms) {
        last_run_guesses.right += tried.counts.right;
        last_run_guesses.wrong += tried.counts.wrong;
    }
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
    // size found at the start, or where the records came too thick. Read,
    // not mapped: a window's pages would come on top of the workers' buffers,
    // and the writing is what takes the time.
    platform::set_standard_input_offset(plan.start + std::min(scan.next_write * scan.plan.segment_size, plan.size));
    textio::text_input.never_mapped = true;
    scan_text_blocks(state, passes.scan_block);
}

}  // namespace builder
