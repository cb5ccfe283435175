// The memory of a run over segments, taken as the run starts for the
// workers it is to have, and left as it ends: the ring of slots, each
// thread's buffers, the writer's spill and the record pages. None of it
// is static, so that the program starts under a small memory limit, and a
// run the system cannot give memory for takes fewer workers. Only what
// the text fills is touched.
#pragma once

#include <cstddef>

#include "builder/passes/segments/record_pages.h"
#include "builder/passes/segments/slot_ring.h"
#include "builder/scanners/segment.h"
#include "platform/system.h"

namespace builder {

// What a thread reads and counts a segment into. Threading: each thread's
// own; the last of a run's is the writer's.
struct worker_buffers {
    alignas(platform::direct_io_alignment) unsigned char input[max_segment_size];
    segment_notes notes;  // what the count of input notes for its scan
};

// A run has a slot for each segment in flight, several for each worker:
// the workers go on while a segment before theirs is late (a slow read, a
// thread the system has put aside for a while) and the writer waits for it.
// No segment is read before the one this many before it is written out.
// Slots and pages take the same memory each: seven and five, where there
// were six and six, keep the peak and gain on thin text, where the ring is
// full; eight and four leave too few pages for a turn to dense text
// (doc/design.md).
inline constexpr std::size_t slots_per_worker = 7;

// The record pages a run has for each worker.
inline constexpr std::size_t pages_per_worker = 5;

struct run_memory {
    segment_slot* slots = nullptr;      // slots_per_worker for each worker
    worker_buffers* buffers = nullptr;  // one for each worker, and the writer's
    char* spill = nullptr;              // the writer's, of spill_size bytes
    std::size_t spill_size = 0;
    record_page* pages = nullptr;  // pages_per_worker for each worker, most_record_pages at the most
    std::size_t page_count = 0;
    unsigned workers = 0;  // whom it is for
};

// Takes the memory of a run of workers over segments of at most
// segment_size bytes, once what the last run left is given back; where the
// system has not that much, of half as many workers, and so on. False,
// with nothing taken, when not even one worker's can be had.
bool take_run_memory(run_memory& memory, unsigned workers, std::size_t segment_size);

// Ends a run's use of its memory, which the system takes back as the
// process ends, or the next run gives back before it takes its own: given
// back at once, it cost a run on every core as much as reading 40 MiB
// (doc/design.md). Threading: the main thread's, one run at a time.
void leave_run_memory(run_memory& memory);

}  // namespace builder
