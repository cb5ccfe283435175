// Standard output and standard error as DOS text: every LF handed to a
// stream goes out as CR LF. Standard error, and standard output on a
// terminal, get each line at once; otherwise standard output is collected
// in a large buffer and written out in big pieces and at the end.
#pragma once

#include <cstddef>
#include <string_view>

#include "textio/system.h"
#include "textio/text_rules.h"

namespace textio {

enum class buffering { undecided, per_line, collected };

// The most that begin_lines gives room for at once.
inline constexpr std::size_t max_lines_size = 4096;

// Standard output, when collected, is written in pieces of exactly this
// many bytes, but for the last: a file system takes a write that covers
// whole, aligned pages of a new file at about half the cost of a ragged one.
inline constexpr std::size_t output_piece_size = std::size_t{32} * 1024;

struct output_stream {
    text_stream stream;
    buffering mode;  // standard output decides at its first write
    std::size_t used;
    // The fast path for lines: begin_lines goes the slow way when the lines
    // could reach past room_until, end_lines writes them out when they
    // reach past write_past. Both stay 0 until the buffering is decided,
    // and on a terminal, so that every line is written out at once.
    std::size_t room_until;
    std::size_t write_past;
    // Translated bytes, CRs included: a piece, and room for the lines that
    // run past it, which move to the front once it is written.
    char bytes[output_piece_size + max_lines_size];
};

extern output_stream text_output;   // standard output
extern output_stream error_output;  // standard error, never collected

void put_text(text_stream stream, std::string_view text);

// put_text of the text and one line end, in a single write when unbuffered.
void put_line(text_stream stream, std::string_view text);

// Standard output's fast path for lines that hold no LF, such as the
// records of the hash file, written straight into its buffer: begin_lines
// gives the place for up to size bytes (max_lines_size at the most), the
// caller writes lines there, each ended by put_line_end, and hands the end
// of the last to end_lines. Bytes past that end may have been scribbled on.
char* make_room(std::size_t size);
void write_finished_lines();

[[gnu::always_inline]] inline char* begin_lines(std::size_t size)
{
    if (text_output.used + size > text_output.room_until) [[unlikely]] {
        return make_room(size);
    }
    return text_output.bytes + text_output.used;
}

// How many bytes of lines fit at begin_lines's place without a write: 0
// where every line is written out at once.
[[gnu::always_inline]] inline std::size_t room_for_lines()
{
    return text_output.used < text_output.room_until ? text_output.room_until - text_output.used : 0;
}

[[gnu::always_inline]] inline char* put_line_end(char* at)
{
    at[0] = static_cast<char>(carriage_return);  // the LF's translation
    at[1] = static_cast<char>(line_feed);
    return at + 2;
}

[[gnu::always_inline]] inline void end_lines(const char* end)
{
    text_output.used = static_cast<std::size_t>(end - text_output.bytes);
    if (text_output.used > text_output.write_past) [[unlikely]] {
        write_finished_lines();
    }
}

// Writes out what standard output holds and ends the process with status.
// A failure to write, or a read failure that ended the input, is reported
// on standard error and ends the process with status 2 instead.
[[noreturn]] void flush_all(int status);

}  // namespace textio
