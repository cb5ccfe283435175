// The system layer on Windows: the standard handles of the Windows API, read
// and written as they are. The C runtime's streams, which would translate
// line ends a second time, are never used.
#include "platform/system.h"

#include "platform/direct_read.h"

#include <windows.h>

#include <cstring>

namespace platform {

namespace {

HANDLE handle_of(text_stream stream)
{
    return GetStdHandle(stream == text_stream::standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Windows caps a single ReadFile or WriteFile at a DWORD of bytes.
DWORD piece_of(std::size_t size)
{
    constexpr std::size_t largest = 1U << 30;
    return static_cast<DWORD>(size < largest ? size : largest);
}

// What a read of a file opened without buffering (FILE_FLAG_NO_BUFFERING)
// through whole sectors takes (direct_read.h): such a file refuses any
// other read as an invalid parameter.
struct unbuffered_io {
    HANDLE input;

    static unsigned char* allocate(std::size_t size, int& error)
    {
        void* const bytes = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        error = bytes == nullptr ? static_cast<int>(GetLastError()) : 0;
        return static_cast<unsigned char*>(bytes);
    }
    static void release(unsigned char* bytes)
    {
        if (bytes != nullptr) {
            VirtualFree(bytes, 0, MEM_RELEASE);
        }
    }
    read_result read_blocks(unsigned char* into, std::size_t size, std::uint64_t offset) const
    {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (ReadFile(input, into, static_cast<DWORD>(size), &got, &at) == 0) {
            const DWORD error = GetLastError();
            return error == ERROR_HANDLE_EOF ? read_result{0, 0} : read_result{-1, static_cast<int>(error)};
        }
        return {static_cast<long>(got), 0};
    }
};

// The file pointer of standard input, where it has one.
bool input_pointer(std::uint64_t& offset)
{
    LARGE_INTEGER at{};
    if (SetFilePointerEx(GetStdHandle(STD_INPUT_HANDLE), LARGE_INTEGER{}, &at, FILE_CURRENT) == 0) {
        return false;
    }
    offset = static_cast<std::uint64_t>(at.QuadPart);
    return true;
}

}  // namespace

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    DWORD count = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, piece_of(size), &count, nullptr) != 0) {
        return {static_cast<long>(count), 0};
    }
    const DWORD error = GetLastError();
    std::uint64_t offset = 0;
    if (error == ERROR_INVALID_PARAMETER && GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_DISK &&
        input_pointer(offset)) {
        // From the sector below, and the file pointer left where a read leaves it.
        const read_result result =
            read_through_blocks(unbuffered_io{GetStdHandle(STD_INPUT_HANDLE)}, buffer, piece_of(size), offset);
        if (result.count > 0) {
            const int moved = set_standard_input_offset(offset + static_cast<std::uint64_t>(result.count));
            if (moved != 0) {
                return {-1, moved};  // the next read would not follow this one
            }
        }
        return result;
    }
    // A pipe whose writer has closed it, or the end of a file: the end of the data.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return {0, 0};
    }
    return {-1, static_cast<int>(error)};
}

std::size_t enlarge_input_pipe(std::size_t /*most*/)
{
    return 0;  // an anonymous pipe's buffer is set by whoever creates it
}

void enlarge_output_pipe(std::size_t /*most*/)
{
}

input_file standard_input_file()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    LARGE_INTEGER offset{};
    if (GetFileType(input) != FILE_TYPE_DISK || SetFilePointerEx(input, LARGE_INTEGER{}, &offset, FILE_CURRENT) == 0) {
        return {false, false, 0, 0};
    }
    LARGE_INTEGER size{};
    const bool sized = GetFileSizeEx(input, &size) != 0;
    return {true, sized, sized ? static_cast<std::uint64_t>(size.QuadPart) : 0,
            static_cast<std::uint64_t>(offset.QuadPart)};
}

// The handle is not opened for overlapped use: the read completes before
// ReadFile returns, at the offset given, and moves the file pointer.
// Windows serializes every read through one synchronous file object, the
// positional ones too: each thread reads standard input's file through a
// file object of its own, opened again at its first read, which leaves
// standard input's own file pointer alone. Where it cannot be opened again
// (a file shared for no more readers), through standard input itself.
thread_local HANDLE own_input = nullptr;

HANDLE positional_input()
{
    if (own_input == nullptr) {
        own_input = ReOpenFile(GetStdHandle(STD_INPUT_HANDLE), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (own_input == INVALID_HANDLE_VALUE) {
            own_input = GetStdHandle(STD_INPUT_HANDLE);
        }
    }
    return own_input;
}

void end_positional_reads()
{
    if (own_input != nullptr && own_input != GetStdHandle(STD_INPUT_HANDLE)) {
        CloseHandle(own_input);
    }
    own_input = nullptr;
}

read_result read_standard_input_at(unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    const HANDLE input = positional_input();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    if (ReadFile(input, buffer, piece_of(size), &count, &at) != 0) {
        return {static_cast<long>(count), 0};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) {
        return read_through_blocks(unbuffered_io{input}, buffer, piece_of(size), offset);
    }
    if (error == ERROR_HANDLE_EOF) {
        return {0, 0};
    }
    return {-1, static_cast<int>(error)};
}

int set_standard_input_offset(std::uint64_t offset)
{
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(GetStdHandle(STD_INPUT_HANDLE), to, nullptr, FILE_BEGIN) != 0
               ? 0
               : static_cast<int>(GetLastError());
}

// Windows tells no append mode: a file pointer at the end of a file that
// is not empty is taken for one, as from cmd's >>.
bool standard_output_is_input()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    FILE_ID_INFO in{};
    FILE_ID_INFO out{};
    FILE_STANDARD_INFO file{};
    if (GetFileType(input) != FILE_TYPE_DISK || GetFileType(output) != FILE_TYPE_DISK ||
        GetFileInformationByHandleEx(input, FileIdInfo, &in, sizeof in) == 0 ||
        GetFileInformationByHandleEx(output, FileIdInfo, &out, sizeof out) == 0 ||
        in.VolumeSerialNumber != out.VolumeSerialNumber ||
        std::memcmp(&in.FileId, &out.FileId, sizeof in.FileId) != 0 ||
        GetFileInformationByHandleEx(input, FileStandardInfo, &file, sizeof file) == 0) {
        return false;
    }
    LARGE_INTEGER offset{};
    if (SetFilePointerEx(output, LARGE_INTEGER{}, &offset, FILE_CURRENT) == 0) {
        return false;
    }
    return file.EndOfFile.QuadPart > 0 && offset.QuadPart <= file.EndOfFile.QuadPart;
}

namespace {

SRWLOCK threads_lock = SRWLOCK_INIT;

// Plenty for the program's frames and its thread-local buffers; only what
// is used takes memory.
constexpr SIZE_T thread_stack_size = SIZE_T{1} << 20;

DWORD WINAPI run_thread(LPVOID started)
{
    const thread_id& thread = *static_cast<const thread_id*>(started);
    thread.work(thread.argument);
    return 0;
}

}  // namespace

void* take_memory(std::size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void give_back_memory(void* memory)
{
    if (memory != nullptr) {
        VirtualFree(memory, 0, MEM_RELEASE);
    }
}

bool start_thread(void (*work)(void* argument), void* argument, thread_id& started)
{
    started = {{}, work, argument};
    const HANDLE thread =
        CreateThread(nullptr, thread_stack_size, run_thread, &started, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    keep_thread_handle(started, thread);
    return thread != nullptr;
}

void join_thread(const thread_id& thread)
{
    const auto handle = thread_handle<HANDLE>(thread);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

void lock_threads()
{
    AcquireSRWLockExclusive(&threads_lock);
}

void unlock_threads() noexcept
{
    ReleaseSRWLockExclusive(&threads_lock);
}

void wait_while(const std::atomic<std::uint32_t>& word, std::uint32_t seen)
{
    static_assert(sizeof word == sizeof seen);
    // A wake-up, a word changed before the wait or a spurious return all
    // end it alike: the caller looks again.
    WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &seen, sizeof seen, INFINITE);
}

void wake_waiting(std::atomic<std::uint32_t>& word)
{
    WakeByAddressAll(&word);
}

void wake_one_waiting(std::atomic<std::uint32_t>& word)
{
    WakeByAddressSingle(&word);
}

unsigned processors_available()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
        return 1;
    }
    unsigned count = 0;
    for (; process != 0; process &= process - 1) {
        ++count;
    }
    return count;
}

unsigned others_running()
{
    return 0;  // the system keeps no count of its runnable threads to read at once
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    const HANDLE handle = handle_of(stream);
    while (size > 0) {
        DWORD count = 0;
        if (WriteFile(handle, bytes, piece_of(size), &count, nullptr) == 0) {
            return static_cast<int>(GetLastError());
        }
        if (count == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes += count;
        size -= count;
    }
    return 0;
}

// The console is Windows' terminal; other character devices, such as NUL,
// get their output collected like a file.
int close_standard_output()
{
    // A failed write is reported by WriteFile itself; closing the handle
    // tells nothing more.
    return 0;
}

bool is_terminal(text_stream stream)
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(stream), &mode) != 0;
}

const char* error_text(int error)
{
    static char text[512];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    if (length == 0) {
        // No text for the code: its number, then.
        char digits[16];
        std::size_t count = 0;
        for (unsigned value = static_cast<unsigned>(error); count == 0 || value != 0; value /= 10) {
            digits[count++] = static_cast<char>('0' + value % 10);
        }
        std::size_t at = 0;
        for (const char* word = "error "; *word != '\0'; ++word) {
            text[at++] = *word;
        }
        while (count > 0) {
            text[at++] = digits[--count];
        }
        text[at] = '\0';
        return text;
    }
    // The system's texts end in a line end of their own.
    DWORD end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) {
        --end;
    }
    text[end] = '\0';
    return text;
}

void end_process(int status)
{
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
