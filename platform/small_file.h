// The small files Linux tells a process about itself in (/proc, /sys):
// their text, and the numbers of a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Appends name to the path of length length in a buffer of capacity
// bytes; false when it does not fit.
bool append_to_path(char* path, std::size_t capacity, std::size_t length, const char* name);

// Opens the regular file at path for reading, without waiting: a FIFO or
// a device put where such a file should be is not opened at all. Returns
// the descriptor, or -1.
int open_small_file(const char* path);

// The text of the file at path, of at most size - 1 bytes, in text; empty
// when it cannot be read, is longer, or is no regular file.
std::string_view read_small_file(const char* path, char* text, std::size_t size);

// Reads the whole regular file at path a line at a time through line_buffer,
// calling take(line) for each line, its LF left off; a line longer than
// the buffer is passed over. False when the file cannot be read.
template <class Take> bool read_lines(const char* path, char* line_buffer, std::size_t size, Take take);

// The numbers of a line, count of them, decimal and one blank apart, with
// nothing after them but one LF at the most; false when the line is not
// that, or a number does not fit.
bool parse_numbers(std::string_view line, std::uint64_t* values, std::size_t count);

// Reads more of descriptor into text, retrying an interrupted read: the
// bytes read, 0 at the end, -1 on failure.
long read_more(int descriptor, char* text, std::size_t size);
void close_small_file(int descriptor);

template <class Take> bool read_lines(const char* path, char* line_buffer, std::size_t size, Take take)
{
    const int descriptor = open_small_file(path);
    if (descriptor < 0) {
        return false;
    }
    std::size_t held = 0;       // bytes of the line so far
    bool passing_over = false;  // the line is longer than the buffer: up to its LF it is dropped
    bool whole = true;
    for (;;) {
        const long count = read_more(descriptor, line_buffer + held, size - held);
        if (count < 0) {
            whole = false;
            break;
        }
        if (count == 0) {
            break;
        }
        held += static_cast<std::size_t>(count);
        std::string_view rest(line_buffer, held);
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            if (!passing_over) {
                take(rest.substr(0, end));
            }
            passing_over = false;
            rest.remove_prefix(end + 1);
        }
        if (rest.size() == size) {
            passing_over = true;  // no LF in the whole buffer
            rest = {};
        }
        // The part of a line left, to the front.
        for (std::size_t i = 0; i < rest.size(); ++i) {
            line_buffer[i] = rest[i];
        }
        held = rest.size();
    }
    if (whole && held > 0 && !passing_over) {
        take(std::string_view(line_buffer, held));  // the last line, without its LF
    }
    close_small_file(descriptor);
    return whole;
}

}  // namespace platform
