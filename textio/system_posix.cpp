// The system layer on POSIX: file descriptors 0, 1 and 2 as they are, with
// no translation of their own.
#include "textio/system.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace textio {

namespace {

int descriptor_of(text_stream stream)
{
    return stream == text_stream::standard_output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, size);
        if (count >= 0) {
            return {static_cast<long>(count), 0};
        }
        if (errno != EINTR) {
            return {-1, errno};
        }
    }
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    const int descriptor = descriptor_of(stream);
    while (size > 0) {
        const ssize_t count = write(descriptor, bytes, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            return EIO;  // a device that takes nothing would be waited on for ever
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return 0;
}

bool is_terminal(text_stream stream)
{
    return isatty(descriptor_of(stream)) == 1;
}

const char* error_text(int error)
{
    return std::strerror(error);
}

void end_process(int status)
{
    _exit(status);
}

}  // namespace textio
