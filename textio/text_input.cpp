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
// A pipe is enlarged to this and read in reads as large, into a block
// taken then: a read costs the same for a few bytes as for a megabyte, and
// a pipe brings little at once. Where the system has no memory for it,
// the pipe is read in blocks of the usual size.
constexpr std::size_t largest_block_size = std::size_t{1} << 20;
// Aligned as a file opened for direct I/O is read.
alignas(platform::direct_io_alignment) unsigned char small_block[block_size];
unsigned char* block = small_block;
#endif

// The read size of a stream that reads up to capacity at once: the block
// is made as large where the system has the memory.
std::size_t read_size_for(std::size_t capacity)
{
    if (capacity <= block_size) {
        return block_size;
    }
#if QUIPSCAN_DOS
    return block_size;
#else
    // Taken once, and kept until the program ends: by the main thread alone,
    // so a plain flag does, where a static initialised by the call would
    // take a guard from the C++ library for the threads.
    static bool asked = false;
    static void* large = nullptr;
    if (!asked) {
        asked = true;
        large = platform::take_memory(largest_block_size);
    }
    if (large == nullptr) {
        return block_size;
    }
    block = static_cast<unsigned char*>(large);
    return std::min(capacity, largest_block_size);
#endif
}

void end_of_data(int error)
{
    text_input.next = block;
    text_input.end = block;
    text_input.ended = true;
    text_input.error = error;
}

}  // namespace

#if QUIPSCAN_DOS
input_stream text_input = {block, block, false, 0, 0, 0};
#else
input_stream text_input = {small_block, small_block, false, 0, 0, 0};
#endif

bool refill_text_input()
{
    // Once standard output has failed nothing more is read: the run ends.
    if (text_input.ended || output_failed()) {
        return false;
    }
    if (text_input.read_size == 0) {
        text_input.read_size = read_size_for(platform::enlarge_input_pipe(largest_block_size));
    }
    const platform::read_result result = platform::read_standard_input(block, text_input.read_size);
    if (result.count <= 0) {
        end_of_data(result.count < 0 ? result.error : 0);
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
        text_input.offset_error = file.error;
        if (file.error == 0 && file.seekable && (file.offset >= unread || platform::file_offsets_wrap)) {
            text_input.offset_error = platform::set_standard_input_offset(file.offset - unread);
        }
    }
}

}  // namespace textio
