// The system layer on POSIX: file descriptors 0, 1 and 2 as they are, with
// no translation of their own.
#include "platform/system.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>

#include <climits>

#include "platform/cgroup_quota.h"
#include "platform/run_queue.h"
#include "platform/small_file.h"
#endif

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/direct_read.h"

// A 32-bit off_t would fail fstat on a file past 2 GiB, and with it the
// test that standard output is not the cookie file.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with _FILE_OFFSET_BITS=64");

namespace platform {

namespace {

int descriptor_of(text_stream stream)
{
    return stream == text_stream::standard_output ? STDOUT_FILENO : STDERR_FILENO;
}

#ifdef F_SETPIPE_SZ
// The most a pipe may be enlarged to, from /proc/sys/fs/pipe-max-size; 0
// when it cannot be read.
std::uint64_t pipe_max_size()
{
    char text[32];
    std::uint64_t size = 0;
    return parse_numbers(read_small_file("/proc/sys/fs/pipe-max-size", text, sizeof text), &size, 1) ? size : 0;
}
#endif

// Whether a read or write that failed with errno only found a descriptor
// left non-blocking not ready: then it waits until the descriptor is, and
// the call is to be made again, as on a blocking descriptor.
bool waited_until_ready(int descriptor, short events)
{
    if (errno == EINTR) {
        return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
    }
    pollfd ready = {descriptor, events, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

#ifdef O_DIRECT
// Whether a read of standard input that failed with errno did so for
// direct I/O at an offset it does not take.
bool direct_at_unaligned_offset()
{
    if (errno != EINVAL) {
        return false;
    }
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// What a read of a file opened for direct I/O through whole blocks takes
// (direct_read.h).
struct direct_io {
    static unsigned char* allocate(std::size_t size, int& error)
    {
        void* const bytes = std::aligned_alloc(direct_io_alignment, size);
        error = bytes == nullptr ? ENOMEM : 0;
        return static_cast<unsigned char*>(bytes);
    }
    static void release(unsigned char* bytes) { std::free(bytes); }
    static read_result read_blocks(unsigned char* into, std::size_t size, std::uint64_t offset)
    {
        for (;;) {
            const ssize_t count = pread(STDIN_FILENO, into, size, static_cast<off_t>(offset));
            if (count >= 0) {
                return {static_cast<long>(count), 0};
            }
            if (!waited_until_ready(STDIN_FILENO, POLLIN)) {
                return {-1, errno};
            }
        }
    }
};

read_result read_direct_at(unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    return read_through_blocks(direct_io{}, buffer, size, offset);
}
#endif

}  // namespace

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, size);
        if (count >= 0) {
            return {static_cast<long>(count), 0};
        }
#ifdef O_DIRECT
        if (direct_at_unaligned_offset()) {
            // From the block below, and the file offset left where a read leaves it.
            const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
            if (offset < 0) {
                return {-1, errno};
            }
            const read_result result = read_direct_at(buffer, size, static_cast<std::uint64_t>(offset));
            if (result.count > 0 && lseek(STDIN_FILENO, offset + result.count, SEEK_SET) < 0) {
                return {-1, errno};
            }
            return result;
        }
#endif
        if (!waited_until_ready(STDIN_FILENO, POLLIN)) {
            return {-1, errno};
        }
    }
}

namespace {

std::size_t enlarge_pipe(int descriptor, std::size_t most)
{
#ifdef F_SETPIPE_SZ
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return 0;
    }
    const int capacity = fcntl(descriptor, F_GETPIPE_SZ);
    if (capacity < 0) {
        return 0;
    }
    // As much as an unprivileged process may ask for, at the most.
    std::size_t wanted = most;
    if (const std::uint64_t allowed = pipe_max_size(); allowed != 0 && allowed < wanted) {
        wanted = static_cast<std::size_t>(allowed);
    }
    if (wanted > static_cast<std::size_t>(capacity)) {
        const int enlarged = fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(wanted));
        if (enlarged > capacity) {
            return static_cast<std::size_t>(enlarged);
        }
    }
    return static_cast<std::size_t>(capacity);
#else
    static_cast<void>(descriptor);
    static_cast<void>(most);
    return 0;
#endif
}

}  // namespace

std::size_t enlarge_input_pipe(std::size_t most)
{
    return enlarge_pipe(STDIN_FILENO, most);
}

void enlarge_output_pipe(std::size_t most)
{
    enlarge_pipe(STDOUT_FILENO, most);
}

input_file standard_input_file()
{
    struct stat status {};
    if (fstat(STDIN_FILENO, &status) != 0) {
        return {false, false, 0, 0};
    }
    const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);
    const bool regular = S_ISREG(status.st_mode) && offset >= 0;
    return {offset >= 0, regular, regular ? static_cast<std::uint64_t>(status.st_size) : 0,
            offset >= 0 ? static_cast<std::uint64_t>(offset) : 0};
}

read_result read_standard_input_at(unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t count = pread(STDIN_FILENO, buffer, size, static_cast<off_t>(offset));
        if (count >= 0) {
            return {static_cast<long>(count), 0};
        }
#ifdef O_DIRECT
        if (direct_at_unaligned_offset()) {
            return read_direct_at(buffer, size, offset);
        }
#endif
        if (!waited_until_ready(STDIN_FILENO, POLLIN)) {
            return {-1, errno};
        }
    }
}

void end_positional_reads()
{
    // Every thread reads through standard input's own descriptor.
}

int set_standard_input_offset(std::uint64_t offset)
{
    return lseek(STDIN_FILENO, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

bool standard_output_is_input()
{
    struct stat input {};
    struct stat output {};
    if (fstat(STDIN_FILENO, &input) != 0 || fstat(STDOUT_FILENO, &output) != 0) {
        return false;
    }
    // The same regular file, or the same block device (a disk holding a
    // cookie file), whose size its end tells.
    off_t size = 0;
    if (S_ISREG(input.st_mode) && S_ISREG(output.st_mode) && input.st_dev == output.st_dev &&
        input.st_ino == output.st_ino) {
        size = input.st_size;
    } else if (S_ISBLK(input.st_mode) && S_ISBLK(output.st_mode) && input.st_rdev == output.st_rdev) {
        const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        size = lseek(STDOUT_FILENO, 0, SEEK_END);
        if (at < 0 || size < 0 || lseek(STDOUT_FILENO, at, SEEK_SET) != at) {
            return true;  // no offset to be sure of on a disk it could overwrite
        }
    } else {
        return false;
    }
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) {
        return true;
    }
    // Written over the text still to be read, or after it, as from its very
    // end: the text would be read with the hash file in it. Only an empty
    // file (the shell's >, which has emptied it) is not the cookie file.
    const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return offset >= 0 && size > 0;
}

namespace {

pthread_mutex_t threads_lock = PTHREAD_MUTEX_INITIALIZER;
#ifndef __linux__
// Without futexes, the waits on a word share one condition under a lock of
// their own: every wake-up wakes them all, and each looks again.
pthread_mutex_t waits_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t word_changed = PTHREAD_COND_INITIALIZER;
#endif

// Plenty for the program's frames and its thread-local buffers, whatever
// the stack limit; only what is used takes memory, but all of it counts
// against a limit on the address space (ulimit -v).
constexpr std::size_t thread_stack_size = std::size_t{256} << 10;

void* run_thread(void* started)
{
    const thread_id& thread = *static_cast<const thread_id*>(started);
    thread.work(thread.argument);
    return nullptr;
}

}  // namespace

void* take_memory(std::size_t size)
{
    void* memory = nullptr;
    return posix_memalign(&memory, direct_io_alignment, size) == 0 ? memory : nullptr;
}

void give_back_memory(void* memory)
{
    std::free(memory);
}

bool start_thread(void (*work)(void* argument), void* argument, thread_id& started)
{
    started = {{}, work, argument};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread{};
    const bool made = pthread_attr_setstacksize(&attributes, thread_stack_size) == 0 &&
                      pthread_create(&thread, &attributes, run_thread, &started) == 0;
    pthread_attr_destroy(&attributes);
    keep_thread_handle(started, thread);
    return made;
}

void join_thread(const thread_id& thread)
{
    pthread_join(thread_handle<pthread_t>(thread), nullptr);
}

void lock_threads()
{
    pthread_mutex_lock(&threads_lock);
}

void unlock_threads() noexcept
{
    pthread_mutex_unlock(&threads_lock);
}

#ifdef __linux__
// A futex is a 32-bit word that std::atomic<std::uint32_t> holds as it is.
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);

void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen)
{
    // EAGAIN (the word had changed), EINTR and a spurious wake-up all end
    // the wait alike: the caller looks again.
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_waiting(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wake_one_waiting(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#else
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen)
{
    pthread_mutex_lock(&waits_lock);
    // Relaxed: the caller's own loads, after the wait, are what it acts on.
    if (word.load(std::memory_order_relaxed) == seen) {
        pthread_cond_wait(&word_changed, &waits_lock);
    }
    pthread_mutex_unlock(&waits_lock);
}

void wake_waiting(std::atomic<std::uint32_t>&)
{
    // Once the lock is had, a waiter that saw the word unchanged sleeps.
    pthread_mutex_lock(&waits_lock);
    pthread_mutex_unlock(&waits_lock);
    pthread_cond_broadcast(&word_changed);
}

// The one condition is every word's: one woken could be another word's.
void wake_one_waiting(std::atomic<std::uint32_t>& word)
{
    wake_waiting(word);
}
#endif

unsigned processors_available()
{
    unsigned processors = 1;
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        processors = static_cast<unsigned>(CPU_COUNT(&set));
    }
    const unsigned allowed = cgroup_processors("");
    if (allowed != 0 && allowed < processors) {
        processors = allowed;
    }
#else
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    processors = online > 0 ? static_cast<unsigned>(online) : 1;
#endif
    return processors == 0 ? 1 : processors;
}

unsigned others_running()
{
#ifdef __linux__
    return threads_running_besides("");
#else
    return 0;
#endif
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    const int descriptor = descriptor_of(stream);
    while (size > 0) {
        const ssize_t count = write(descriptor, bytes, size);
        if (count < 0) {
            if (waited_until_ready(descriptor, POLLOUT)) {
                continue;
            }
#ifdef O_DIRECT
            // Direct I/O takes whole aligned blocks only, and a hash file
            // seldom ends on one: the rest is written through the cache,
            // as dd writes a short last block.
            if (errno == EINVAL) {
                const int flags = fcntl(descriptor, F_GETFL);
                if (flags >= 0 && (flags & O_DIRECT) != 0 && fcntl(descriptor, F_SETFL, flags & ~O_DIRECT) == 0) {
                    continue;
                }
                errno = EINVAL;
            }
#endif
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

int close_standard_output()
{
    // Linux closes the descriptor even when close is interrupted.
    return close(STDOUT_FILENO) == 0 || errno == EINTR || errno == EINPROGRESS ? 0 : errno;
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

}  // namespace platform
