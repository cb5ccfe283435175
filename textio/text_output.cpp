#include "textio/text_output.h"

#include <cstddef>
#include <cstring>

#include "textio/text_input.h"
#include "textio/text_rules.h"

namespace textio {

namespace {

void drain_standard_output(line_sink& lines);

// The buffers take no space in the program file, and no memory until used.
char standard_output_buffer[output_piece_size + max_lines_size];
char standard_error_buffer[1024];

}  // namespace

output_stream text_output = {
    text_stream::standard_output,
    buffering::undecided,
    {standard_output_buffer, standard_output_buffer, standard_output_buffer, drain_standard_output},
    0,
    standard_output_buffer,
    sizeof standard_output_buffer};
output_stream error_output = {
    text_stream::standard_error, buffering::per_line,         {standard_error_buffer, nullptr, nullptr, nullptr}, 0,
    standard_error_buffer,       sizeof standard_error_buffer};

namespace {

#if !QUIPSCAN_DOS
piece_taker piece_taken = nullptr;  // see hand_pieces_to
#endif

constexpr int failure_status = 2;

// The error of an output that is the input, no system's error code.
constexpr int writing_into_input = -1;

output_stream& stream_of(text_stream stream)
{
    return stream == text_stream::standard_output ? text_output : error_output;
}

std::size_t used(const output_stream& out)
{
    return static_cast<std::size_t>(out.lines.next - out.buffer);
}

#if !QUIPSCAN_DOS
// Standard output's first size bytes handed to the taker, and the rest
// moved to the front of the buffer it gives back, to go on in.
void hand_over(output_stream& out, std::size_t size)
{
    char* next = nullptr;
    if (out.error == 0) {
        out.error = piece_taken(out.buffer, size, next);
    }
    if (out.error != 0) {
        out.lines.next = out.buffer;
        return;
    }
    const std::size_t rest = used(out) - size;
    std::memcpy(next, out.buffer + size, rest);
    out.buffer = next;
    out.lines.next = next + rest;
    out.lines.space_end = next + out.capacity;
    out.lines.write_past = next + output_piece_size;
}
#endif

// Writes out the first size bytes the stream holds and moves the rest to
// the front. After a failure nothing more is written: what the stream
// holds is dropped, and the error is kept for flush_all to report.
void write_out(output_stream& out, std::size_t size)
{
#if !QUIPSCAN_DOS
    // While a thread of its own writes standard output, every piece goes to it.
    if (&out == &text_output && piece_taken != nullptr) {
        hand_over(out, size);
        return;
    }
#endif
    if (out.error == 0) {
        out.error = platform::write_stream(out.stream, out.buffer, size);
    }
    if (out.error != 0) {
        out.lines.next = out.buffer;
        return;
    }
    const std::size_t rest = used(out) - size;
    std::memmove(out.buffer, out.buffer + size, rest);
    out.lines.next = out.buffer + rest;
}

void decide_buffering(output_stream& out)
{
    if (out.mode == buffering::undecided) {
        out.mode = platform::is_terminal(out.stream) ? buffering::per_line : buffering::collected;
        if (out.mode == buffering::collected) {
            out.lines.space_end = out.buffer + out.capacity;
            out.lines.write_past = out.buffer + output_piece_size;
            // Room for a few pieces, where standard output is a pipe.
            platform::enlarge_output_pipe(4 * output_piece_size);
        }
    }
}

// Collected, a whole piece once there is one, which leaves space for
// max_lines_size bytes more; on a terminal, all of it.
void drain_standard_output(line_sink& lines)
{
    decide_buffering(text_output);
    const std::size_t size = static_cast<std::size_t>(lines.next - text_output.buffer);
    if (text_output.mode == buffering::per_line) {
        if (size > 0) {
            write_out(text_output, size);
        }
    } else if (size > output_piece_size) {
        write_out(text_output, output_piece_size);
    }
}

void store(output_stream& out, std::string_view text)
{
    decide_buffering(out);
    for (const char c : text) {
        if (used(out) + 2 > out.capacity) {
            write_out(out, used(out) < output_piece_size ? used(out) : output_piece_size);
        }
        if (static_cast<unsigned char>(c) == line_feed) {
            *out.lines.next++ = static_cast<char>(carriage_return);
        }
        *out.lines.next++ = c;
    }
}

void end_call(output_stream& out)
{
    if (out.mode == buffering::per_line && used(out) > 0) {
        write_out(out, used(out));
    }
}

// One message, status 2. A failure to write the message itself changes
// nothing more.
[[noreturn]] void fail(std::string_view what, int error)
{
    error_output.lines.next = error_output.buffer;
    store(error_output, "quipscan: ");
    store(error_output, what);
    store(error_output, error == writing_into_input ? "it is the cookie file being read" : platform::error_text(error));
    store(error_output, "\n");
    end_call(error_output);
    platform::end_process(failure_status);
}

}  // namespace

void put_text(text_stream stream, std::string_view text)
{
    output_stream& out = stream_of(stream);
    store(out, text);
    end_call(out);
}

void put_line(text_stream stream, std::string_view text)
{
    output_stream& out = stream_of(stream);
    store(out, text);
    store(out, "\n");
    end_call(out);
}

bool refuse_output_into_input()
{
    if (!platform::standard_output_is_input()) {
        return false;
    }
    text_output.error = writing_into_input;
    return true;
}

#if !QUIPSCAN_DOS
void hand_pieces_to(piece_taker take)
{
    piece_taken = take;
}

void note_output_error(int error)
{
    if (text_output.error == 0) {
        text_output.error = error;
    }
}
#endif

void decide_standard_output()
{
    decide_buffering(text_output);
}

void flush_all(int status)
{
    if (used(text_output) > 0) {
        write_out(text_output, used(text_output));
    }
    if (text_output.error != 0) {
        fail("cannot write standard output: ", text_output.error);
    }
    if (text_input.error != 0) {
        fail("cannot read standard input: ", text_input.error);
    }
    if (text_input.offset_error != 0) {
        fail("cannot move standard input's file pointer: ", text_input.offset_error);
    }
    // After a whole run, standard output is closed: a failure may come only then.
    if (status == 0) {
        const int error = platform::close_standard_output();
        // Always 0 under DOS, which closes the handles as the process ends.
        // cppcheck-suppress knownConditionTrueFalse
        if (error != 0) {
            fail("cannot write standard output: ", error);
        }
    }
    platform::end_process(status);
}

}  // namespace textio
