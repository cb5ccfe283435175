// A place for lines that hold no LF, such as the records of the hash file,
// written straight into a buffer in their translated form, CR LF included.
// Its owner decides what becomes of them: standard output writes them out,
// a segment of the parallel scan keeps them until it is its turn.
#pragma once

#include <cstddef>
#include <cstring>

#include "textio/text_rules.h"

namespace textio {

// The most that begin_lines gives space for at once.
inline constexpr std::size_t max_lines_size = 4096;

struct line_sink {
    char* next;        // where the next line goes
    char* space_end;   // begin_lines calls drain when the lines could reach past this
    char* write_past;  // end_lines calls drain when the lines reach past this
    // Hands on what the sink holds as its owner wants, and leaves space for
    // max_lines_size bytes at next.
    void (*drain)(line_sink& sink);
};

// begin_lines gives the place for up to size bytes of lines (max_lines_size
// at the most); the caller writes lines there, each ended by put_line_end,
// and hands the end of the last to end_lines. Bytes past that end may have
// been scribbled on.
[[gnu::always_inline]] inline char* begin_lines(line_sink& sink, std::size_t size)
{
    if (static_cast<std::size_t>(sink.space_end - sink.next) < size) [[unlikely]] {
        sink.drain(sink);
    }
    return sink.next;
}

// How many bytes of lines fit at begin_lines's place without a call: 0
// where every line is handed on at once.
[[gnu::always_inline]] inline std::size_t space_for_lines(const line_sink& sink)
{
    return static_cast<std::size_t>(sink.space_end - sink.next);
}

[[gnu::always_inline]] inline char* put_line_end(char* at)
{
    at[0] = static_cast<char>(carriage_return);  // the LF's translation
    at[1] = static_cast<char>(line_feed);
    return at + 2;
}

[[gnu::always_inline]] inline void end_lines(line_sink& sink, char* end)
{
    sink.next = end;
    if (end > sink.write_past) [[unlikely]] {
        sink.drain(sink);
    }
}

// Lines already made, size bytes of them, added as they are.
inline void put_lines(line_sink& sink, const char* lines, std::size_t size)
{
    while (size > 0) {
        const std::size_t count = size < max_lines_size ? size : max_lines_size;
        char* const at = begin_lines(sink, count);
        std::memcpy(at, lines, count);
        end_lines(sink, at + count);
        lines += count;
        size -= count;
    }
}

}  // namespace textio
