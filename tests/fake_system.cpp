#include "tests/fake_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "builder/passes/segments/pass.h"
#include "platform/system.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace fake {

namespace {

struct process_ended {
    int status;
};

const setup* current = nullptr;
result* outcome = nullptr;
std::size_t input_position = 0;  // the file offset of standard input
// Positional reads come from every worker at once.
std::atomic<std::size_t> positional_reads{0};
std::atomic<std::size_t> positional_bytes{0};
std::atomic<std::size_t> furthest_read{0};
std::atomic<std::size_t> writer_failed_at{static_cast<std::size_t>(-1)};
// The threads that have read at offsets in this run and not ended it: each
// knows the run it read in, counted by number.
std::atomic<int> readers_open{0};
unsigned run_number = 0;
thread_local unsigned read_in_run = 0;
unsigned threads_started = 0;  // by the thread that runs the program alone
// The blocks of memory taken and not given back, over every run in the
// process: taken and given back by the thread that runs the program alone.
std::size_t blocks_held = 0;
std::mutex served_lock;  // over outcome->served, which the positional reads write
std::thread::id writer;  // the thread that runs the program
// Whether the writer has made a positional read, for writer_reads_first.
bool writer_has_read = false;
std::mutex first_read_lock;  // over writer_has_read
std::condition_variable first_read;
// The positional reads made besides the one at the start, for
// first_read_waits_for.
std::size_t others_made = 0;
std::mutex others_made_lock;  // over others_made
std::condition_variable other_made;

void start(const setup& how, result& r)
{
    current = &how;
    outcome = &r;
    input_position = how.start;
    positional_reads = 0;
    positional_bytes = 0;
    furthest_read = 0;
    writer_failed_at = static_cast<std::size_t>(-1);
    readers_open = 0;
    ++run_number;
    threads_started = 0;
    writer = std::this_thread::get_id();
    writer_has_read = false;
    others_made = 0;
    r.served = how.input;
    textio::text_input = {nullptr, nullptr, false, 0, 0, 0};
    textio::output_stream& out = textio::text_output;
    out.mode = textio::buffering::undecided;
    out.lines = {out.buffer, out.buffer, out.buffer, out.lines.drain};
    out.error = 0;
    textio::error_output.lines.next = textio::error_output.buffer;
}

}  // namespace

result run(int argument_count, const setup& how, builder::text_scanner scan)
{
    result r;
    start(how, r);
    try {
        builder::build_index(argument_count, scan);
    } catch (const process_ended& ended) {
        r.status = ended.status;
    }
    r.positional_reads = positional_reads;
    r.positional_bytes = positional_bytes;
    r.furthest_read = furthest_read;
    r.writer_failed_at = writer_failed_at;
    r.readers_left_open = readers_open;
    std::sort(r.read_offsets.begin(), r.read_offsets.end());
    r.final_offset = input_position;
    current = nullptr;
    outcome = nullptr;
    return r;
}

namespace {

// The plan of run_in_segments, for the scanner it hands to run, which
// cannot carry it.
builder::segment_plan segments;
builder::scanner segment_scanner = builder::all_scanners().back();

void scan_in_segments(builder::scan_state& state)
{
    builder::scan_file_segments(state, segments, segment_scanner, &outcome->segments);
}

}  // namespace

std::size_t memory_blocks_held()
{
    return blocks_held;
}

result run_in_segments(setup how, std::size_t segment_size, unsigned workers, const builder::scanner& used,
                       std::size_t records_room, bool writer_takes, std::size_t record_pages)
{
    how.regular_file = true;
    const std::size_t shown = how.size_shown != static_cast<std::size_t>(-1) ? how.size_shown : how.input.size();
    segments = {how.start,    shown > how.start ? shown - how.start : 0,
                segment_size, workers,
                records_room, writer_takes,
                record_pages, true};
    segment_scanner = used;
    return run(1, how, scan_in_segments);
}

translation translate(const setup& how)
{
    result r;
    start(how, r);
    translation t;
    for (int c = textio::next_char(); c != textio::end_of_input; c = textio::next_char()) {
        t.text.push_back(static_cast<char>(c));
    }
    t.reads = r.reads;
    for (int again = 0; again < 3; ++again) {
        if (textio::next_char() != textio::end_of_input) {
            t.text += "<delivered after the end>";
        }
    }
    t.ended_reads = r.reads - t.reads;
    current = nullptr;
    outcome = nullptr;
    return t;
}

std::vector<builder::scanner> running_scanners()
{
    std::vector<builder::scanner> running;
    for (const builder::scanner& s : builder::all_scanners()) {
        if (s.runs()) {
            running.push_back(s);
        }
    }
    return running;
}

namespace {

template <std::size_t index> void scan_blocks_of(builder::scan_state& state)
{
    builder::scan_text_blocks(state, builder::all_scanners()[index].scan_block);
}

// Room for a table of up to four scanners.
constexpr builder::text_scanner blocks_by_index[] = {scan_blocks_of<0>, scan_blocks_of<1>, scan_blocks_of<2>,
                                                     scan_blocks_of<3>};

}  // namespace

builder::text_scanner blocks_of(const builder::scanner& scanner)
{
    const auto table = builder::all_scanners();
    for (std::size_t i = 0; i < table.size() && i < std::size(blocks_by_index); ++i) {
        if (table[i].scan_block == scanner.scan_block) {
            return blocks_by_index[i];
        }
    }
    std::abort();  // a scanner outside the table, or a table too long for this one
}

std::vector<std::pair<std::string, builder::text_scanner>> stream_passes()
{
    std::vector<std::pair<std::string, builder::text_scanner>> passes = {{"wide", builder::scan_text_wide}};
    for (const builder::scanner& s : running_scanners()) {
        passes.emplace_back(s.name, blocks_of(s));
    }
    return passes;
}

bool scan_block_plain(const unsigned char* bytes, std::size_t size, builder::scan_state& state,
                      textio::line_sink& lines)
{
    return textio::deliver_bytes(bytes, size, [&](unsigned char c) { builder::take_char(state, c, lines); });
}

namespace {

// A place of lines a little larger than the most begin_lines asks for, so
// that a block's records fill it many times; each time they are kept.
struct string_sink {
    textio::line_sink lines;  // first, so that the drain finds the rest from it
    std::string* kept;
    char bytes[2 * textio::max_lines_size];
};

void keep_lines(textio::line_sink& lines)
{
    string_sink& sink = *reinterpret_cast<string_sink*>(&lines);
    sink.kept->append(sink.bytes, static_cast<std::size_t>(lines.next - sink.bytes));
    lines.next = sink.bytes;
}

// The records that scan puts in its lines, kept; ended is what it returns.
template <class Scan> std::string keep_records(Scan scan, bool& ended)
{
    std::string kept;
    string_sink sink;
    sink.lines = {sink.bytes, sink.bytes + sizeof sink.bytes, sink.bytes + textio::max_lines_size, keep_lines};
    sink.kept = &kept;
    ended = scan(sink.lines);
    keep_lines(sink.lines);
    return kept;
}

}  // namespace

std::string scan_records(builder::block_scanner scan_block, const std::string& bytes, builder::scan_state& state,
                         bool& ended)
{
    const auto* const raw = reinterpret_cast<const unsigned char*>(bytes.data());
    return keep_records([&](textio::line_sink& lines) { return scan_block(raw, bytes.size(), state, lines); }, ended);
}

std::string scan_segment_records(const builder::scanner& used, const std::string& bytes,
                                 builder::segment_effect& effect, builder::scan_state& state, bool& ended)
{
    const auto* const raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto notes = std::make_unique<builder::segment_notes>();
    effect = builder::effect_of_count(raw, bytes.size(), used.count_text(raw, bytes.size(), *notes));
    return keep_records(
        [&](textio::line_sink& lines) { return used.scan_counted(raw, bytes.size(), *notes, state, lines); }, ended);
}

std::string block_difference(const std::string& input, builder::scan_state start)
{
    builder::scan_state expected_state = start;
    bool expected_ended = false;
    const std::string expected = scan_records(scan_block_plain, input, expected_state, expected_ended);
    for (const builder::scanner& s : running_scanners()) {
        builder::scan_state state = start;
        bool ended = false;
        if (scan_records(s.scan_block, input, state, ended) != expected) {
            return std::string(s.name) + " records differ";
        }
        if (ended != expected_ended) {
            return std::string(s.name) + " sees the end of the text elsewhere";
        }
        if (!ended &&
            (state.offset != expected_state.offset || state.pending_percent != expected_state.pending_percent)) {
            return std::string(s.name) + " ends in another state";
        }
    }
    return "";
}

std::string segment_difference(const std::string& input, builder::scan_state start)
{
    builder::scan_state expected_state = start;
    bool expected_ended = false;
    const std::string expected = scan_records(scan_block_plain, input, expected_state, expected_ended);
    for (const builder::scanner& s : running_scanners()) {
        builder::segment_effect effect{};
        builder::scan_state state = start;
        bool ended = false;
        if (scan_segment_records(s, input, effect, state, ended) != expected) {
            return std::string(s.name) + " segment records differ";
        }
        if (ended != expected_ended || effect.ends_text != expected_ended) {
            return std::string(s.name) + " sees the end of the text elsewhere in a segment";
        }
        const builder::scan_state carried = builder::after(effect, start);
        if (carried.offset != expected_state.offset || carried.pending_percent != expected_state.pending_percent) {
            return std::string(s.name) + "'s effect ends in another state";
        }
        if (!ended &&
            (state.offset != expected_state.offset || state.pending_percent != expected_state.pending_percent)) {
            return std::string(s.name) + "'s segment scan ends in another state";
        }
    }
    return "";
}

}  // namespace fake

namespace platform {

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    using namespace fake;
    ++outcome->reads;
    outcome->largest_read = std::max(outcome->largest_read, size);
    outcome->trace.push_back('r');
    if (input_position >= current->fail_at) {
        return {-1, current->read_error};
    }
    const std::size_t end = std::min(current->input.size(), current->fail_at);
    const std::size_t left = input_position < end ? end - input_position : 0;
    if (left == 0) {
        return current->read_error != 0 && current->fail_at == static_cast<std::size_t>(-1)
                   ? read_result{-1, current->read_error}
                   : read_result{0, 0};
    }
    std::size_t count = std::min(size, left);
    if (!current->read_sizes.empty()) {
        const std::size_t wanted = current->read_sizes[(outcome->reads - 1) % current->read_sizes.size()];
        count = std::min(count, std::max<std::size_t>(wanted, 1));
    }
    std::memcpy(buffer, current->input.data() + input_position, count);
    input_position += count;
    return {static_cast<long>(count), 0};
}

std::size_t enlarge_input_pipe(std::size_t /*most*/)
{
    return fake::current->pipe_capacity;
}

void enlarge_output_pipe(std::size_t /*most*/)
{
}

input_file standard_input_file()
{
    using namespace fake;
    if (!current->regular_file) {
        return {false, false, 0, 0};
    }
    const std::size_t size =
        current->size_shown != static_cast<std::size_t>(-1) ? current->size_shown : current->input.size();
    return {true, true, size, input_position};
}

read_result read_standard_input_at(unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    using namespace fake;
    // Placed before the workers' reads are let go, so none of them reads
    // past it first.
    if (current->writer_fails_after != static_cast<std::size_t>(-1) && std::this_thread::get_id() == writer) {
        std::size_t unset = static_cast<std::size_t>(-1);
        // Relaxed: the bad block's place; the release of the workers' reads orders it.
        writer_failed_at.compare_exchange_strong(unset, static_cast<std::size_t>(offset) + current->writer_fails_after,
                                                 std::memory_order_relaxed);
    }
    if (current->writer_reads_first) {
        std::unique_lock<std::mutex> held(first_read_lock);
        if (std::this_thread::get_id() == writer) {
            writer_has_read = true;
            first_read.notify_all();
        } else {
            first_read.wait(held, [] { return writer_has_read; });
        }
    }
    if (current->first_read_waits_for != 0) {
        std::unique_lock<std::mutex> held(others_made_lock);
        if (offset == current->start) {
            other_made.wait_for(held, std::chrono::seconds(1),
                                [] { return others_made >= current->first_read_waits_for; });
        } else {
            ++others_made;
            other_made.notify_all();
        }
    }
    // Relaxed: counts, read after the workers have ended.
    if (read_in_run != run_number) {
        read_in_run = run_number;
        readers_open.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t earlier = positional_reads.fetch_add(1, std::memory_order_relaxed);
    const std::string& input = earlier >= current->rewrite_after ? current->rewritten : current->input;
    // As a disk with a bad block: the bytes before it, then the failure.
    const std::size_t fail_at = std::min(current->fail_at, writer_failed_at.load(std::memory_order_relaxed));
    if (offset >= fail_at) {
        return {-1, current->read_error};
    }
    if (offset >= input.size()) {
        return {0, 0};
    }
    const auto at = static_cast<std::size_t>(offset);  // within the input
    const std::size_t end = std::min(input.size(), fail_at);
    const std::size_t count = std::min({size, end - at, current->positional_read_most});
    std::memcpy(buffer, input.data() + at, count);
    positional_bytes.fetch_add(count, std::memory_order_relaxed);
    std::size_t furthest = furthest_read.load(std::memory_order_relaxed);
    while (furthest < at + count &&
           !furthest_read.compare_exchange_weak(furthest, at + count, std::memory_order_relaxed)) {
    }
    {
        const std::lock_guard<std::mutex> held(served_lock);
        outcome->served.replace(at, count, input, at, count);
        outcome->read_offsets.push_back(at);
    }
    return {static_cast<long>(count), 0};
}

void end_positional_reads()
{
    using namespace fake;
    if (read_in_run == run_number) {
        read_in_run = 0;
        readers_open.fetch_sub(1, std::memory_order_relaxed);
    }
}

int set_standard_input_offset(std::uint64_t offset)
{
    if (fake::current->seek_error != 0) {
        return fake::current->seek_error;
    }
    // The file is in memory: its offsets are sizes.
    fake::input_position = static_cast<std::size_t>(offset);
    return 0;
}

// The program's lock, and its waits on a word as a futex has them: a
// waiter sleeps until a wake for its word picks it, the first to sleep
// first, and wakes for no other reason, so that a wake missing or a wake
// of one where several were needed leaves a test hung.
namespace {
std::mutex threads_lock;

struct waiter {
    const void* word;
    bool woken = false;
    std::condition_variable picked;
};
std::mutex waits_lock;         // over waiting and every waiter's woken
std::vector<waiter*> waiting;  // in the order they went to sleep

// Wakes up to most of the threads asleep on word.
void wake(const void* word, std::size_t most)
{
    const std::lock_guard<std::mutex> held(waits_lock);
    for (auto w = waiting.begin(); w != waiting.end() && most > 0;) {
        if ((*w)->word != word) {
            ++w;
            continue;
        }
        (*w)->woken = true;
        (*w)->picked.notify_one();
        w = waiting.erase(w);
        --most;
    }
}
}  // namespace

void lock_threads()
{
    threads_lock.lock();
}

void unlock_threads() noexcept
{
    threads_lock.unlock();
}

void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen)
{
    std::unique_lock<std::mutex> held(waits_lock);
    // Relaxed: the caller's own loads, after the wait, are what it acts on;
    // a change stored before its wake is seen here, under the lock.
    if (word.load(std::memory_order_relaxed) != seen) {
        return;
    }
    waiter self = {&word};
    waiting.push_back(&self);
    self.picked.wait(held, [&] { return self.woken; });
}

void wake_waiting(std::atomic<std::uint32_t>& word)
{
    wake(&word, static_cast<std::size_t>(-1));
}

void wake_one_waiting(std::atomic<std::uint32_t>& word)
{
    wake(&word, 1);
}

// The program's own threads, as the standard library starts them.
void* take_memory(std::size_t size)
{
    void* memory = nullptr;
    if (posix_memalign(&memory, direct_io_alignment, size) != 0) {
        return nullptr;
    }
    ++fake::blocks_held;
    return memory;
}

void give_back_memory(void* memory)
{
    fake::blocks_held -= memory != nullptr;
    std::free(memory);
}

bool start_thread(void (*work)(void* argument), void* argument, thread_id& started)
{
    if (fake::threads_started == fake::current->threads_that_start) {
        return false;
    }
    ++fake::threads_started;
    started = {{}, work, argument};
    platform::keep_thread_handle(started, new std::thread(work, argument));
    return true;
}

void join_thread(const thread_id& thread)
{
    auto* const running = platform::thread_handle<std::thread*>(thread);
    running->join();
    delete running;
}

bool standard_output_is_input()
{
    return fake::current->output_is_input;
}

unsigned processors_available()
{
    return fake::current->processors;
}

unsigned others_running()
{
    return fake::current->others_running;
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    using namespace fake;
    if (stream == text_stream::standard_error) {
        outcome->error.append(bytes, size);
        return 0;
    }
    // One write at a time, on the writer's thread or on one of the pass's.
    outcome->output_writes.push_back(size);
    outcome->trace.push_back('w');
    outcome->writes_by_writer += std::this_thread::get_id() == writer ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(current->write_pause_ms));
    if (current->write_error != 0 && outcome->output_writes.size() > current->writes_before_error) {
        return current->write_error;
    }
    outcome->output.append(bytes, size);
    return 0;
}

int close_standard_output()
{
    fake::outcome->output_closed = true;
    return fake::current->close_error;
}

bool is_terminal(text_stream stream)
{
    return stream == text_stream::standard_output && fake::current->terminal;
}

const char* error_text(int error)
{
    return std::strerror(error);
}

void end_process(int status)
{
    throw fake::process_ended{status};
}

}  // namespace platform
