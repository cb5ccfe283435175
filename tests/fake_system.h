// Runs the whole program in this process over a system layer of the test's
// making: standard input from a string, read in pieces of chosen sizes, and
// standard output and standard error captured write by write.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "builder/build_index.h"
#include "builder/passes/segments/effect.h"
#include "builder/passes/segments/pass.h"
#include "builder/passes/stream.h"
#include "builder/rule/plain_pass.h"
#include "builder/scanners/block.h"
#include "builder/scanners/table.h"

namespace fake {

struct setup {
    std::string input;
    std::vector<std::size_t> read_sizes;  // cycled; empty means as much as is asked for
    int read_error = 0;                   // the error of the read after the input, if any
    int write_error = 0;                  // the error of every write to standard output, if any
    std::size_t writes_before_error = 0;  // the writes to standard output that succeed before write_error
    int close_error = 0;                  // the error of closing standard output, if any
    int write_pause_ms = 0;               // how long each write to standard output takes, as a slow disk
    bool terminal = false;                // whether standard output is a terminal
    std::size_t pipe_capacity = 0;        // standard input a pipe of this capacity, once enlarged
    // Standard input as a regular file of the input, with a file offset,
    // its size shown as size_shown when that is set, positional reads
    // failing with read_error from byte fail_at on.
    bool regular_file = false;
    std::size_t start = 0;  // the file offset at the start
    std::size_t size_shown = static_cast<std::size_t>(-1);
    std::size_t fail_at = static_cast<std::size_t>(-1);
    unsigned processors = 4;
    unsigned others_running = 0;  // the threads of other programs running at the start
    // The file rewritten in place, the same size, once this many positional
    // reads have been served: every read after serves rewritten.
    std::string rewritten;
    std::size_t rewrite_after = static_cast<std::size_t>(-1);
    bool output_is_input = false;  // standard output writes into the file standard input reads
    int seek_error = 0;            // the error of every move of standard input's file offset, if any
    // Positional reads on the workers' threads wait until the thread that
    // runs the program, the writer, has made one.
    bool writer_reads_first = false;
    // A bad block this many bytes into the first segment the writer reads
    // itself: from there on every positional read fails with read_error.
    std::size_t writer_fails_after = static_cast<std::size_t>(-1);
    // The most bytes one positional read serves, as a file system may give
    // fewer than asked for; and how many threads the system starts.
    std::size_t positional_read_most = static_cast<std::size_t>(-1);
    unsigned threads_that_start = static_cast<unsigned>(-1);
    // The positional read at the file offset of the start waits until this
    // many other positional reads have been made, or a second has passed,
    // as a read the system is slow to serve.
    std::size_t first_read_waits_for = 0;
};

struct result {
    int status = -1;
    std::string output;
    std::string error;
    std::vector<std::size_t> output_writes;  // the size of each write to standard output
    std::size_t writes_by_writer = 0;        // those made on the thread that runs the program
    std::size_t reads = 0;                   // how many reads standard input saw
    std::size_t largest_read = 0;            // the most that one read of standard input asked for
    std::string trace;                       // 'r' for each read, 'w' for each write
    std::size_t positional_reads = 0;
    std::size_t positional_bytes = 0;                             // the bytes they served
    std::size_t furthest_read = 0;                                // the offset just past the last byte they served
    std::size_t writer_failed_at = static_cast<std::size_t>(-1);  // where writer_fails_after put the bad block
    // Threads that read at offsets and never said they were done with it.
    int readers_left_open = 0;
    std::vector<std::size_t> read_offsets;  // where each positional read began, in order
    // The file as the positional reads found it, each byte as last served:
    // the input where none read it.
    std::string served;
    builder::segment_counts segments = {};  // what the pass over segments did, if it ran
    std::size_t final_offset = 0;           // the file offset of standard input at the end
    bool output_closed = false;             // whether standard output was closed
};

result run(int argument_count, const setup& how, builder::text_scanner scan = builder::scan_text_wide);

// The whole program over how's input as a regular file, its part from the
// file offset on scanned in segments of segment_size by workers.
// A slot holds records_room bytes of records before it goes out in parts (0
// for the program's own size); the writer takes segments itself while it
// waits if writer_takes.
result run_in_segments(setup how, std::size_t segment_size, unsigned workers,
                       const builder::scanner& used = builder::best_scanner(), std::size_t records_room = 0,
                       bool writer_takes = true, std::size_t record_pages = SIZE_MAX);

// The blocks of memory the program has taken through the system layer and
// not given back, over every run in this process.
std::size_t memory_blocks_held();

// The characters next_char delivers from the input, up to end_of_input;
// reads counts the reads it took, and ended_reads those made afterwards
// by further calls that had to return end_of_input again.
struct translation {
    std::string text;
    std::size_t reads = 0;
    std::size_t ended_reads = 0;
};
translation translate(const setup& how);

// Every scanner of the table that this processor runs.
std::vector<builder::scanner> running_scanners();

// A whole run through the blocks of one scanner of the table.
builder::text_scanner blocks_of(const builder::scanner& scanner);

// The passes a whole run can take besides the plain one: the one the
// program runs, and the blocks of each scanner this processor runs.
std::vector<std::pair<std::string, builder::text_scanner>> stream_passes();

// The plain rule as a block scanner: what next_char would deliver of the
// raw bytes, into take_char, one at a time. The reference for the others.
bool scan_block_plain(const unsigned char* bytes, std::size_t size, builder::scan_state& state,
                      textio::line_sink& lines);

// The records a block scanner writes for bytes, from the given state, to a
// small place of lines that is drained many times over; state is left as
// the scan leaves it.
std::string scan_records(builder::block_scanner scan_block, const std::string& bytes, builder::scan_state& state,
                         bool& ended);

// The same for bytes as one segment, as a worker goes through it: counted,
// which gives effect, then scanned from state with the notes of the count.
std::string scan_segment_records(const builder::scanner& used, const std::string& bytes,
                                 builder::segment_effect& effect, builder::scan_state& state, bool& ended);

// The comparisons of the differential tests and the fuzz target: every
// scanner this processor runs against the plain rule, over input from
// start. Empty when they all agree; else which scanner differs, and how.
//
// As one block: the same records, the same end of text and, unless the
// text ended, the same state after it.
std::string block_difference(const std::string& input, builder::scan_state start);
// As one segment (of at most max_segment_size bytes), counted first and
// scanned from start afterwards, as the workers do: besides, the effect
// ends in the state the plain rule ends in.
std::string segment_difference(const std::string& input, builder::scan_state start);

}  // namespace fake
