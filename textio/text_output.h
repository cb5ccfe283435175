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

// Holds bytes already translated, CRs included.
inline constexpr std::size_t output_buffer_size = 64 * 1024;

struct output_stream {
    text_stream stream;
    buffering mode;  // standard output decides at its first write
    std::size_t used;
    // The fast path for lines: begin_line goes the slow way at this many
    // bytes used or more, end_line writes out past write_past. Both make
    // every line take the slow way until the buffering is decided, and
    // every line be written out at once on a terminal.
    std::size_t room_until;
    std::size_t write_past;
    char bytes[output_buffer_size];
};

extern output_stream text_output;   // standard output
extern output_stream error_output;  // standard error, never collected

void put_text(text_stream stream, std::string_view text);

// put_text of the text and one line end, in a single write when unbuffered.
void put_line(text_stream stream, std::string_view text);

// Standard output's fast path for lines that hold no LF, such as the
// records of the hash file: the caller writes the line's text, up to
// max_line_text bytes, where begin_line says, and ends the line with
// end_line and the text's length. The caller may scribble on all of those
// bytes; only the first size count.
inline constexpr std::size_t max_line_text = 16;

char* make_line_room();
void write_finished_line();

[[gnu::always_inline]] inline char* begin_line()
{
    if (text_output.used >= text_output.room_until) [[unlikely]] {
        return make_line_room();
    }
    return text_output.bytes + text_output.used;
}

[[gnu::always_inline]] inline void end_line(std::size_t size)
{
    char* const line_end = text_output.bytes + text_output.used + size;
    line_end[0] = static_cast<char>(carriage_return);  // the LF's translation
    line_end[1] = static_cast<char>(line_feed);
    text_output.used += size + 2;
    if (text_output.used > text_output.write_past) [[unlikely]] {
        write_finished_line();
    }
}

// Writes out what standard output holds and ends the process with status.
// A failure to write, or a read failure that ended the input, is reported
// on standard error and ends the process with status 2 instead.
[[noreturn]] void flush_all(int status);

}  // namespace textio
