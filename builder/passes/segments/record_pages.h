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

namespace builder {

struct record_page {
    // Set by the worker that holds the page as it fills the page or closes
    // the slot, before it hands the slot over (part or done), read by the
    // writer after: the bytes of records. Left unset, as the records are,
    // so that a page no segment takes is never touched.
    std::size_t size;
    alignas(64) char records[slot_records_size + textio::max_lines_size];
};

// The most pages a run has.
inline constexpr std::size_t most_record_pages = 256;

// The free pages, one bit each. Threading: a worker takes a page by
// clearing its bit, the writer gives it back by setting it; the bit is the
// page's only hand-off.
struct record_pages {
    record_page* pages = nullptr;  // set up before the workers start
    std::atomic<std::uint64_t> free[most_record_pages / 64] = {};
};

inline constexpr std::uint16_t no_page = UINT16_MAX;

// Frees count pages of pages, at most most_record_pages.
void set_up_pages(record_pages& pool, record_page* pages, std::size_t count);
// Whether a page is free. Sequentially consistent, for a wait on one.
bool any_page_free(const record_pages& pool);
// A free page, now the caller's, or no_page.
std::uint16_t take_page(record_pages& pool);
void give_back_page(record_pages& pool, std::uint16_t page);

}  // namespace builder
