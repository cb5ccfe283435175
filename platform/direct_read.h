// A read of a file opened for direct I/O from any offset, of any size: as
// the whole aligned blocks that hold the bytes, into a buffer aligned alike,
// from which the bytes asked for are copied. The system layers give it
// their own positional read and aligned allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/system.h"

namespace platform {

// Each thread's buffer for such reads, as large as the largest read asked
// of it so far: made at its first read, as a thread's static storage would
// be cleared, and so take memory, in every thread started.
struct bounce_buffer {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

// Up to size bytes from offset into buffer. The system layer's system has:
//   unsigned char* allocate(std::size_t size, int& error)   aligned to direct_io_alignment, nullptr on failure
//   void release(unsigned char* bytes)                      of what allocate gave, or nullptr
//   read_result read_blocks(unsigned char* into, std::size_t size, std::uint64_t offset)
//                                                           of whole blocks; count 0 past the end
template <class System>
read_result read_through_blocks(const System& system, unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    thread_local bounce_buffer bounce;
    const std::uint64_t start = offset / direct_io_alignment * direct_io_alignment;
    const auto skip = static_cast<std::size_t>(offset - start);
    const std::size_t asked = (skip + size + direct_io_alignment - 1) / direct_io_alignment * direct_io_alignment;
    if (bounce.size < asked) {
        system.release(bounce.bytes);
        int error = 0;
        bounce = {system.allocate(asked, error), asked};
        if (bounce.bytes == nullptr) {
            bounce.size = 0;
            return {-1, error};
        }
    }
    const read_result result = system.read_blocks(bounce.bytes, asked, start);
    if (result.count < 0) {
        return result;
    }
    const auto got = static_cast<std::size_t>(result.count);
    const std::size_t past = got > skip ? got - skip : 0;
    const std::size_t kept = past < size ? past : size;
    std::memcpy(buffer, bounce.bytes + skip, kept);
    return {static_cast<long>(kept), 0};
}

}  // namespace platform
