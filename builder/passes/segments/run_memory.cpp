#include "builder/passes/segments/run_memory.h"

#include <algorithm>
#include <new>
#include <type_traits>

namespace builder {

namespace {

// Where the records of a segment that the writer takes itself go once they
// outgrow its slot: the writer cannot hand itself a part. As large as the
// most that a segment can give, a record of 16 digits for every two
// percent signs.
std::size_t spill_size_for(std::size_t segment_size)
{
    return segment_size / 2 * (16 + 2) + textio::max_lines_size;
}

// count objects of T, default-initialized (their arrays of records and
// bytes left as the system gives them) in memory of the system's, or
// nullptr. Nothing they hold needs destroying. A byte more, so that an
// array of none (a run without pages) is memory too, and nullptr only a
// failure.
template <class T> T* take_array(std::size_t count)
{
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= platform::direct_io_alignment);
    void* const memory = platform::take_memory(count * sizeof(T) + 1);
    if (memory == nullptr) {
        return nullptr;
    }
    T* const objects = static_cast<T*>(memory);
    for (std::size_t i = 0; i < count; ++i) {
        ::new (static_cast<void*>(objects + i)) T;
    }
    return objects;
}

void give_back_run_memory(run_memory& memory)
{
    platform::give_back_memory(memory.slots);
    platform::give_back_memory(memory.buffers);
    platform::give_back_memory(memory.spill);
    platform::give_back_memory(memory.pages);
    memory = {};
}

// What the last run left, until the next one takes its own.
run_memory left_by_last_run;

}  // namespace

bool take_run_memory(run_memory& memory, unsigned workers, std::size_t segment_size)
{
    give_back_run_memory(left_by_last_run);
    for (; workers > 0; workers /= 2) {
        memory = {};
        memory.workers = workers;
        memory.spill_size = spill_size_for(segment_size);
        memory.page_count = std::min(pages_per_worker * workers, most_record_pages);
        // The system's own allocation, which fails with nullptr: the C++
        // one's nothrow form throws inside, and where not even the
        // exception can be had it ends the program.
        memory.slots = take_array<segment_slot>(slots_per_worker * workers);
        memory.buffers = take_array<worker_buffers>(workers + 1);
        memory.spill = take_array<char>(memory.spill_size);
        memory.pages = take_array<record_page>(memory.page_count);
        if (memory.slots != nullptr && memory.buffers != nullptr && memory.spill != nullptr &&
            memory.pages != nullptr) {
            return true;
        }
        give_back_run_memory(memory);
    }
    return false;
}

void leave_run_memory(run_memory& memory)
{
    left_by_last_run = memory;
    memory = {};
}

}  // namespace builder
