// Pages of records that a worker's segment goes on into once its records
// outgrow its slot, while any page is free: at a turn from thin text to
// dense, the segments in flight were all placed for the thin text, and
// each would otherwise wait for the writer to reach it, a part at a time.
// The writer gives each page back as it writes it out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "builder/passes/segments/slot_ring.h"
#include "platform/system.h"

namespace builder {

// Pages follow one another with nothing between them, so that two pages
// side by side hold a segment of 64 KiB read ahead (read_ahead below), and
// each starts on a boundary of direct I/O.
struct record_page {
    // Left unset, so that only what is used is touched.
    alignas(64) char records[slot_records_size + textio::max_lines_size];
};
static_assert(sizeof(record_page) % platform::direct_io_alignment == 0);

// The most pages a run has.
inline constexpr std::size_t most_record_pages = 256;

// The free pages, one bit each. Threading: a worker takes a page by
// clearing its bit, the writer gives it back by setting it; the bit is the
// page's only hand-off. A worker takes its own two pages for a segment it
// reads ahead, and gives them back itself, once it has scanned it.
struct record_pages {
    record_page* pages = nullptr;  // set up before the workers start
    std::atomic<std::uint64_t> free[most_record_pages / 64] = {};
    // The bytes of records in each page: set by the worker that holds the
    // page as it fills the page or closes the slot, before it hands the
    // slot over (part or done), read by the writer after. Apart from the
    // free pages' words, which every worker's take and give-back writes.
    alignas(64) std::size_t size[most_record_pages];
};

inline constexpr std::uint16_t no_page = UINT16_MAX;

// Frees count pages of pages, at most most_record_pages.
void set_up_pages(record_pages& pool, record_page* pages, std::size_t count);
// Whether a page is free. Sequentially consistent, for a wait on one.
bool any_page_free(const record_pages& pool);
// A free page, now the caller's, or no_page: the last free one, so that the
// first ones are left for the pairs below.
std::uint16_t take_page(record_pages& pool);
void give_back_page(record_pages& pool, std::uint16_t page);

// Pages first and first + 1, an even number and the next, now the
// caller's if both are free: a segment read ahead is read into them.
bool take_page_pair(record_pages& pool, std::uint16_t first);
void give_back_page_pair(record_pages& pool, std::uint16_t first);

}  // namespace builder
