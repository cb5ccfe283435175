// The few things the program needs from the operating system: the standard
// handles, and for the pass over segments threads, a lock, a wait on a word
// and the count of processors. One file per system implements them (POSIX,
// Windows, DOS); nothing else in the program calls the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

enum class text_stream { standard_output, standard_error };

struct read_result {
    long count;  // bytes read, 0 at the end of the data, -1 on failure
    int error;   // the system's error code when count is -1
};

// One read of standard input into buffer, retried when interrupted.
read_result read_standard_input(unsigned char* buffer, std::size_t size);

// Enlarges standard input, when it is a pipe, to most bytes or as much as
// the system allows below that, and returns the pipe's capacity then: as
// much as one read may bring. 0 when it is no pipe, or where a pipe's
// capacity cannot be told or set (a pipe left as it was stays silent).
std::size_t enlarge_input_pipe(std::size_t most);

// The same for standard output, when it is a pipe: a writer that writes
// large pieces then waits less often for the reader.
void enlarge_output_pipe(std::size_t most);

// What a positional reader needs to know of standard input.
struct input_file {
    bool seekable;  // it has a file offset, which offset holds
    bool regular;   // a regular file, whose size is size at the moment
    std::uint64_t size;
    std::uint64_t offset;
    int error = 0;  // the system's code, where it failed to tell whether there is an offset
};

input_file standard_input_file();

// A file opened for direct I/O (O_DIRECT on Linux, FILE_FLAG_NO_BUFFERING
// on Windows) takes reads only at offsets and of sizes that are multiples
// of its block, into memory aligned alike; a page is the largest block of
// a disk. The reads above and below take any offset and size, and read
// such a file through a buffer of their own where they must; a buffer
// aligned to this is read straight into.
inline constexpr std::size_t direct_io_alignment = 4096;

// One read of standard input at offset, without moving its file offset
// (on POSIX), retried when interrupted; count is 0 past the end of the file.
read_result read_standard_input_at(unsigned char* buffer, std::size_t size, std::uint64_t offset);

// Closes what the calling thread opened to read standard input at offsets
// (on Windows a file object of its own, made at its first such read); a
// thread that has read so calls it once it reads at offsets no more.
void end_positional_reads();

// Moves the file offset of standard input, where it has one; 0, or the
// system's error code.
int set_standard_input_offset(std::uint64_t offset);

// Whether the file offsets given and reported wrap at 4 GiB: DOS's file
// pointer has 32 bits, and a file past 4 GiB (a host's, under DOSBox)
// reports the offset modulo 2^32; a move back from there is right modulo
// 2^32 too.
#if QUIPSCAN_DOS
inline constexpr bool file_offsets_wrap = true;
#else
inline constexpr bool file_offsets_wrap = false;
#endif

// Whether standard output writes into the regular file that standard input
// reads, where the text is still to be read: appended to it, or from an
// offset before its end.
bool standard_output_is_input();

// A thread of the program's own, running work(argument) on a stack of a
// size fit for it rather than one the process's stack limit sets. started
// must stay where it is until the thread is joined. Returns false when the
// system starts none.
struct thread_id {
    // The system's own handle of the thread, kept as its bytes: a pthread_t
    // on POSIX (an integer on Linux, a pointer on macOS and FreeBSD), a
    // HANDLE on Windows.
    alignas(8) unsigned char handle[16];
    void (*work)(void* argument);
    void* argument;
};

// The handle of a thread_id as the system's own type, and back.
template <class Handle> Handle thread_handle(const thread_id& thread)
{
    static_assert(sizeof(Handle) <= sizeof thread.handle);
    Handle handle;
    __builtin_memcpy(&handle, thread.handle, sizeof handle);
    return handle;
}

template <class Handle> void keep_thread_handle(thread_id& thread, const Handle& handle)
{
    static_assert(sizeof(Handle) <= sizeof thread.handle);
    __builtin_memcpy(thread.handle, &handle, sizeof handle);
}
bool start_thread(void (*work)(void* argument), void* argument, thread_id& started);
void join_thread(const thread_id& thread);

// The one lock of the program's threads.
void lock_threads();
// Never fails: the lock's guard gives it back as it is destroyed.
void unlock_threads() noexcept;

// Sleeps while word still holds seen, until wake_waiting(word) is called:
// the system's own wait on an address (a futex on Linux, WaitOnAddress on
// Windows). It may also end for no reason, so the caller looks again.
void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen);
// Wakes every thread sleeping in wait_while on word, once word has changed;
// or at least one of them.
void wake_waiting(std::atomic<std::uint32_t>& word);
void wake_one_waiting(std::atomic<std::uint32_t>& word);

// How many processors this process may run on at once.
unsigned processors_available();

// How many threads of the whole system besides the caller are running or
// ready to run at this moment, as far as the system tells (on Linux the
// scheduler's count in /proc/loadavg); 0 where it does not.
unsigned others_running();

// Memory of size bytes aligned to a page (direct_io_alignment at the least),
// untouched until used, or nullptr where the system has none: no exception
// and no signal, however little memory is left. Given back with
// give_back_memory.
void* take_memory(std::size_t size);
void give_back_memory(void* memory);

// Writes all size bytes to the stream, continuing partial writes and retrying
// interrupted ones. Returns 0, or the error code of the write that failed.
int write_stream(text_stream stream, const char* bytes, std::size_t size);

// Closes standard output once everything is written to it: a file system
// may take every write and report a failure only as the file is closed (NFS
// for a full disk, FUSE from its flush). Returns 0, or the error code.
#if QUIPSCAN_DOS
// DOS closes the handles as the process ends; the program leaves it to that.
inline int close_standard_output()
{
    return 0;
}
#else
int close_standard_output();
#endif

// Whether the stream goes to an interactive device, which gets every line
// as soon as it is complete.
bool is_terminal(text_stream stream);

// The system's text for an error code.
const char* error_text(int error);

[[noreturn]] void end_process(int status);

}  // namespace platform
