// Standard output and standard error as DOS text: every LF handed to a
// stream goes out as CR LF. Standard error, and standard output on a
// terminal, get each line at once; otherwise standard output is collected
// in a large buffer and written out in big pieces and at the end.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/system.h"
#include "textio/line_sink.h"

namespace textio {

using platform::text_stream;

enum class buffering { undecided, per_line, collected };

// Standard output, when collected, is written in pieces of exactly this
// many bytes, but for the last: a file system takes a write that covers
// whole, aligned pages of a new file at about half the cost of a ragged one,
// and a large one for less again (44 MB in pieces of 32 KiB: 0.040 s; of
// 256 KiB: 0.029 s, and no less in pieces of 1 MiB).
// On DOS, whose one 64 KiB segment holds everything, 16 whole sectors: the
// hash file is about a twentieth of the cookie file, so its writes are few.
#if QUIPSCAN_DOS
inline constexpr std::size_t output_piece_size = std::size_t{8} * 1024;
#else
inline constexpr std::size_t output_piece_size = std::size_t{256} * 1024;
#endif

struct output_stream {
    text_stream stream;
    buffering mode;  // standard output decides at its first write
    // The lines' fast path: its next is the end of what the stream holds.
    // On a terminal, and until the buffering is decided, every line makes
    // a call, so that it is written out at once.
    line_sink lines;
    int error;  // the error of the write that failed, after which nothing more is written
    // Translated bytes, CRs included. For standard output, a piece and space
    // for the lines that run past it, which move to the front once it is
    // written.
    char* buffer;
    std::size_t capacity;
};

extern output_stream text_output;   // standard output
extern output_stream error_output;  // standard error, never collected

void put_text(text_stream stream, std::string_view text);

// put_text of the text and one line end, in a single write when unbuffered.
void put_line(text_stream stream, std::string_view text);

// Standard output's place for lines that hold no LF, such as the records of
// the hash file, written straight into its buffer.
inline line_sink& standard_output_lines()
{
    return text_output.lines;
}

// Whether standard output is collected and written in pieces.
inline bool output_collected()
{
    return text_output.mode == buffering::collected;
}

#if !QUIPSCAN_DOS
// Where standard output's full pieces go while a pass has them written on
// a thread of its own (builder/passes/segments/write_behind.h): instead of
// being written at once, each is handed to take, which returns 0 and in
// next the buffer, of the stream's capacity, that the lines go on in; or
// the error of a piece handed before, whose write failed. nullptr, as at
// the start, writes them where they are filled.
using piece_taker = int (*)(char* piece, std::size_t size, char*& next);
void hand_pieces_to(piece_taker take);

// A write of standard output's that failed elsewhere, with error: as if
// it had failed here, unless one already has.
void note_output_error(int error);
#endif

// Whether a write to standard output has failed: nothing more is written,
// and the run is to end.
inline bool output_failed()
{
    return text_output.error != 0;
}

// Refuses standard output when it writes into the cookie file that
// standard input reads: it has then failed, before anything is read or
// written, and flush_all says why. Returns whether it was refused.
bool refuse_output_into_input();

// Decides, once, how standard output goes out: a line at a time to a
// terminal, else collected and written in pieces. The pass chosen after it
// depends on it, so it comes before the first record.
void decide_standard_output();

// The end of every run, the one place that chooses its message and its
// status: writes out what standard output holds, then ends the process
// with status, unless a write failed or a read failure ended the input;
// then the failure is reported on standard error and the status is 2.
[[noreturn]] void flush_all(int status);

}  // namespace textio
