/*
 * Builds paths in a caller's buffer, reads short regular files such as those of /proc into
 * another, and takes unsigned decimal numbers from the text. A file that cannot be opened or does
 * not fit comes back as an empty view, which parse_numbers refuses when asked for a number, so
 * callers can chain the calls and test once. Nothing is allocated or kept between calls.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {

bool append_to_path(char* path, std::size_t capacity, std::size_t length, const char* name)
{
    const std::size_t size = std::strlen(name);
    // Equality is refused too, for the terminating zero: at length 250 of 256, five characters fit
    // and six do not. A refusal leaves path as it was.
    if (length + size >= capacity) {
        return false;
    }
    std::memcpy(path + length, name, size + 1);
    return true;
}

int open_small_file(const char* path)
{
    // Without waiting: opening a FIFO for reading would wait for a writer.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    // Asked of the descriptor, not the path, so that the answer is about the very file opened.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

long read_more(int descriptor, char* text, std::size_t size)
{
    for (;;) {
        const ssize_t count = read(descriptor, text, size);
        if (count >= 0 || errno != EINTR) {
            return static_cast<long>(count);
        }
    }
}

void close_small_file(int descriptor)
{
    close(descriptor);
}

std::string_view read_small_file(const char* path, char* text, std::size_t size)
{
    const int descriptor = open_small_file(path);
    if (descriptor < 0) {
        return {};
    }
    std::size_t length = 0;
    // A read may give less than asked, hence the loop. size must be at least 1, or size - 1 wraps.
    while (length < size - 1) {
        const long count = read_more(descriptor, text + length, size - 1 - length);
        if (count <= 0) {
            break;
        }
        length += static_cast<std::size_t>(count);
    }
    // A file longer than the buffer is none of those this reads: its text cut
    // short could read as another number.
    char more = 0;
    // With 64 bytes of buffer, 63 of text fill it; only a further read that returns 0 shows that
    // the file ended there.
    const bool whole = length < size - 1 || read_more(descriptor, &more, 1) == 0;
    close(descriptor);
    text[whole ? length : 0] = '\0';
    return {text, whole ? length : 0};
}

bool parse_numbers(std::string_view line, std::uint64_t* values, std::size_t count)
{
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (line.empty() || line.front() != ' ') {
                return false;
            }
            line.remove_prefix(1);
        }
        // For an unsigned value from_chars takes no sign or leading blank, so "-1" and "max" fail,
        // as does a number past 64 bits. Values before the failing one are already stored.
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), values[i]);
        if (error != std::errc{} || end == line.data()) {
            return false;
        }
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    // Text left over refuses the line: "100000 5" fails for a count of 1.
    return line.empty();
}

}  // namespace platform
