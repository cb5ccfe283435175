#include "textio/text_output.h"

#include <cstddef>
#include <cstring>

#include "textio/text_input.h"
#include "textio/text_rules.h"

namespace textio {

output_stream text_output = {text_stream::standard_output, buffering::undecided, 0, 0, 0, {}};
output_stream error_output = {text_stream::standard_error, buffering::per_line, 0, 0, 0, {}};

namespace {

constexpr int failure_status = 2;

output_stream& stream_of(text_stream stream)
{
    return stream == text_stream::standard_output ? text_output : error_output;
}

[[noreturn]] void fail(std::string_view what, int error);

// Writes out the first size bytes the stream holds and moves the rest to
// the front.
void write_out(output_stream& out, std::size_t size)
{
    const int error = write_stream(out.stream, out.bytes, size);
    out.used -= size;
    std::memmove(out.bytes, out.bytes + size, out.used);
    if (error != 0 && out.stream == text_stream::standard_output) {
        fail("cannot write standard output: ", error);
    }
}

void write_out(output_stream& out)
{
    write_out(out, out.used);
}

// A whole piece once there is one; there is always room for max_lines_size
// bytes more.
void write_piece(output_stream& out)
{
    write_out(out, out.used < output_piece_size ? out.used : output_piece_size);
}

void decide_buffering(output_stream& out)
{
    if (out.mode == buffering::undecided) {
        out.mode = is_terminal(out.stream) ? buffering::per_line : buffering::collected;
        if (out.mode == buffering::collected) {
            out.room_until = sizeof out.bytes;
            out.write_past = output_piece_size;
        }
    }
}

void store(output_stream& out, std::string_view text)
{
    decide_buffering(out);
    for (const char c : text) {
        if (out.used + 2 > sizeof out.bytes) {
            write_piece(out);
        }
        if (static_cast<unsigned char>(c) == line_feed) {
            out.bytes[out.used++] = static_cast<char>(carriage_return);
        }
        out.bytes[out.used++] = c;
    }
}

void end_call(output_stream& out)
{
    if (out.mode == buffering::per_line && out.used > 0) {
        write_out(out);
    }
}

// The first failure ends the run: one message, status 2. A failure to write
// the message itself changes nothing more.
void fail(std::string_view what, int error)
{
    error_output.used = 0;
    store(error_output, "quipscan: ");
    store(error_output, what);
    store(error_output, error_text(error));
    store(error_output, "\n");
    end_call(error_output);
    end_process(failure_status);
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

char* make_room(std::size_t size)
{
    decide_buffering(text_output);
    if (sizeof text_output.bytes - text_output.used < size) {
        write_piece(text_output);
    }
    return text_output.bytes + text_output.used;
}

void write_finished_lines()
{
    if (text_output.mode == buffering::collected) {
        write_piece(text_output);
    } else {
        end_call(text_output);
    }
}

void flush_all(int status)
{
    if (text_output.used > 0) {
        write_out(text_output);
    }
    if (text_input.error != 0) {
        fail("cannot read standard input: ", text_input.error);
    }
    end_process(status);
}

}  // namespace textio
