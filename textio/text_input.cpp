#include "textio/text_input.h"

#include <algorithm>

#include "platform/system.h"
#include "textio/text_output.h"

namespace textio {

namespace {

#if QUIPSCAN_DOS
// Half the one 64 KiB segment that holds code, data and stack on DOS:
// 64 whole sectors, which DOS moves straight from the disk into the block,
// in few calls.
constexpr std::size_t block_size = std::size_t{32} * 1024;
constexpr std::size_t largest_block_size = block_size;
unsigned char block[block_size];
#else
// Large enough that the reads cost little beside their copying, small
// enough to stay in the cache and to keep the memory of a run small.
constexpr std::size_t block_size = std::size_t{128} * 1024;
// A pipe is enlarged to this and read in reads as large: a read costs the
// same for a few bytes as for a megabyte, and a pipe brings little at once.
// Only what a read brings takes memory.
constexpr std::size_t largest_block_size = std::size_t{1} << 20;
// Aligned to a page, as a file opened for direct I/O (O_DIRECT) is read.
alignas(4096) unsigned char block[largest_block_size];

// A regular file this large is mapped a window at a time, up to its size at
// the start, wherever the system maps a window cheaply
// (platform::map_standard_input). A window it does not map, the last part
// short of a whole window and whatever the file gains meanwhile are read.
// Smaller files are read: a window costs more calls than a read.
// A window is scanned a half at a time, and the first half's memory given
// back before the second is: only half a window then counts towards the
// memory of the run.
constexpr std::uint64_t smallest_mapped_input = std::uint64_t{8} << 20;
constexpr std::uint64_t window_size = platform::input_window_size;
constexpr std::uint64_t half_window = window_size / 2;

struct mapped_input {
    std::uint64_t next;   // the file offset of the input still to come, where the file offset stands
    std::uint64_t end;    // windows end by here; 0 when no more are mapped
    std::uint64_t retry;  // after a window not mapped, its bytes are read up to here
    bool window;          // the input is in a window, unmapped once it is used up
};

mapped_input mapped = {0, 0, 0, false};

void begin_mapping()
{
    const platform::input_file file = platform::standard_input_file();
    const bool large = !text_input.never_mapped && file.regular && file.size > file.offset &&
                       file.size - file.offset >= smallest_mapped_input;
    mapped = {file.offset, large ? file.size : 0, 0, false};
}

// The window that holds the next input, when the system maps it; else
// false, and its bytes are to be read.
bool map_next_window()
{
    const std::uint64_t start = mapped.next / window_size * window_size;
    const std::uint64_t end = start + window_size;
    const unsigned char* const window = end <= mapped.end ? platform::map_standard_input(start, window_size) : nullptr;
    if (window == nullptr) {
        mapped.retry = end;
        if (end >= mapped.end) {
            mapped.end = 0;
        }
        return false;
    }
    const std::uint64_t part_end = mapped.next < start + half_window ? start + half_window : end;
    text_input.next = window + (mapped.next - start);
    text_input.end = window + (part_end - start);
    mapped.next = part_end;
    mapped.window = true;
    platform::set_standard_input_offset(part_end);  // as a read would leave it
    return true;
}

// The window's second half, after its first.
bool next_half_window()
{
    if (mapped.next % window_size == 0) {
        return false;
    }
    platform::release_standard_input_front(half_window);
    text_input.end += half_window;
    mapped.next += half_window;
    platform::set_standard_input_offset(mapped.next);
    return true;
}
#endif

void end_of_data(int error)
{
    text_input.next = block;
    text_input.end = block;
    text_input.ended = true;
    text_input.error = error;
}

}  // namespace

input_stream text_input = {block, block, false, 0, 0, false};

bool refill_text_input()
{
    // Once standard output has failed nothing more is read: the run ends.
    if (text_input.ended || output_failed()) {
        return false;
    }
    if (text_input.read_size == 0) {
        const std::size_t capacity = platform::enlarge_input_pipe(largest_block_size);
        text_input.read_size = capacity > block_size ? std::min(capacity, largest_block_size) : block_size;
#if !QUIPSCAN_DOS
        begin_mapping();
#endif
    }
#if !QUIPSCAN_DOS
    if (mapped.window) {
        if (next_half_window()) {
            return true;
        }
        mapped.window = false;
        if (!platform::unmap_standard_input()) {
            end_of_data(0);  // the file shrank: its text ends where it now does
            return false;
        }
    }
    if (mapped.end != 0 && mapped.next >= mapped.retry && map_next_window()) {
        return true;
    }
#endif
    const platform::read_result result = platform::read_standard_input(block, text_input.read_size);
    if (result.count <= 0) {
        end_of_data(result.count < 0 ? result.error : 0);
        return false;
    }
#if !QUIPSCAN_DOS
    mapped.next += static_cast<std::uint64_t>(result.count);
#endif
    text_input.next = block;
    text_input.end = block + result.count;
    return true;
}

void end_text_input(const unsigned char* after_ctrl_z)
{
    const auto unread = static_cast<std::uint64_t>(text_input.end - after_ctrl_z);
    text_input.next = text_input.end;
    text_input.ended = true;
    // The bytes after the Ctrl-Z go back to the file, for whatever reads it next.
    if (unread > 0) {
        const platform::input_file file = platform::standard_input_file();
        if (file.seekable && file.offset >= unread) {
            platform::set_standard_input_offset(file.offset - unread);
        }
    }
}

}  // namespace textio
