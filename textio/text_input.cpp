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
#else
// Large enough that the reads cost little beside their copying, small
// enough to stay in the cache and to keep the memory of a run small.
constexpr std::size_t block_size = std::size_t{128} * 1024;
#endif
#if QUIPSCAN_DOS
constexpr std::size_t largest_block_size = block_size;
unsigned char block[block_size];
#else
// A pipe is enlarged to this and read in reads as large: a read costs the
// same for a few bytes as for a megabyte, and a pipe brings little at once.
// Only what a read brings takes memory.
constexpr std::size_t largest_block_size = std::size_t{1} << 20;
// Aligned to a page, as a file opened for direct I/O (O_DIRECT) is read.
alignas(4096) unsigned char block[largest_block_size];
#endif

// A regular file this large or larger is mapped, a window at a time: its
// bytes are read where the page cache has them, not copied into the block.
// The window is as large as a pipe's read, so that the mapping costs little
// beside the scan and the pages mapped at once stay few.
constexpr std::size_t window_bytes = std::size_t{1} << 20;
constexpr std::uint64_t smallest_mapped_file = 4 * std::uint64_t{window_bytes};

// How large the reads are, and whether a window is mapped instead: once,
// at the first read.
void decide_reading()
{
    const std::size_t capacity = platform::enlarge_input_pipe(largest_block_size);
    text_input.read_size = capacity > block_size ? std::min(capacity, largest_block_size) : block_size;
    const platform::input_file file = platform::standard_input_file();
    if (file.regular && file.size > file.offset && file.size - file.offset >= smallest_mapped_file) {
        text_input.mapped = true;
        text_input.window_end = file.offset;
    }
}

enum class window_outcome { mapped, text_ended, not_mapped };

// The next window, from the end of the last: the file as large as it is
// now, the file offset left past the window as a read would leave it.
window_outcome map_next_window()
{
    if (text_input.window != nullptr) {
        platform::unmap_input_window(text_input.window, text_input.window_size);
        text_input.window = nullptr;
    }
    const platform::input_file file = platform::standard_input_file();
    if (platform::input_window_cut()) {
        // Cut short under the last window, whose bytes past the new end
        // read as zeros, which make no record: the text ends at the end
        // of the data, as a short read ends it.
        if (file.seekable && file.size < text_input.window_end) {
            platform::set_standard_input_offset(file.size);
        }
        text_input.ended = true;
        return window_outcome::text_ended;
    }
    if (!file.regular || file.size <= text_input.window_end) {
        return window_outcome::not_mapped;  // read on from there, whatever may yet come
    }
    const std::uint64_t start = text_input.window_end / platform::mapping_alignment * platform::mapping_alignment;
    const auto skipped = static_cast<std::size_t>(text_input.window_end - start);
    const std::uint64_t left = file.size - text_input.window_end;
    const std::size_t size = left < window_bytes ? static_cast<std::size_t>(left) : window_bytes;
    const unsigned char* const window = platform::map_input_window(start, skipped + size);
    if (window == nullptr) {
        return window_outcome::not_mapped;
    }
    text_input.window = window;
    text_input.window_size = skipped + size;
    text_input.window_end += size;
    platform::set_standard_input_offset(text_input.window_end);
    text_input.next = window + skipped;
    text_input.end = text_input.next + size;
    return window_outcome::mapped;
}

}  // namespace

input_stream text_input = {block, block, false, 0, 0, false, nullptr, 0, 0};

bool refill_text_input()
{
    // Once standard output has failed nothing more is read: the run ends.
    if (text_input.ended || output_failed()) {
        return false;
    }
    if (text_input.read_size == 0) {
        decide_reading();
    }
    if (text_input.mapped) {
        switch (map_next_window()) {
        case window_outcome::mapped:
            return true;
        case window_outcome::text_ended:
            return false;
        case window_outcome::not_mapped:
            text_input.mapped = false;
            break;
        }
    }
    const platform::read_result result = platform::read_standard_input(block, text_input.read_size);
    if (result.count <= 0) {
        text_input.next = block;
        text_input.end = block;
        text_input.ended = true;
        text_input.error = result.count < 0 ? result.error : 0;
        return false;
    }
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
