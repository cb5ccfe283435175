#include "builder/passes/segments/run_memory.h"

#include <algorithm>
#include <new>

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

}  // namespace

bool take_run_memory(run_memory& memory, unsigned workers, std::size_t segment_size)
{
    for (; workers > 0; workers /= 2) {
        memory = {};
        memory.workers = workers;
        memory.spill_size = spill_size_for(segment_size);
        memory.page_count = std::min(pages_per_worker * workers, most_record_pages);
        // Default-initialized: the slots' words are set, their records and
        // the buffers left as the system gives them, untouched.
        memory.slots = new (std::nothrow) segment_slot[slots_per_worker * workers];
        memory.buffers = new (std::nothrow) worker_buffers[workers + 1];
        memory.spill = new (std::nothrow) char[memory.spill_size];
        memory.pages = new (std::nothrow) record_page[memory.page_count];
        if (memory.slots != nullptr && memory.buffers != nullptr && memory.spill != nullptr &&
            memory.pages != nullptr) {
            return true;
        }
        give_back_run_memory(memory);
    }
    return false;
}

void give_back_run_memory(run_memory& memory)
{
    delete[] memory.slots;
    delete[] memory.buffers;
    delete[] memory.spill;
    delete[] memory.pages;
    memory = {};
}

}  // namespace builder
