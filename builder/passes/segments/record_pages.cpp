#include "builder/passes/segments/record_pages.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace builder {

void set_up_pages(record_pages& pool, record_page* pages, std::size_t count)
{
    pool.pages = pages;
    for (std::size_t word = 0; word < most_record_pages / 64; ++word) {
        const std::size_t first = word * 64;
        const std::size_t in_word = count <= first ? 0 : count - first >= 64 ? 64 : count - first;
        // Relaxed: the workers start after this, which orders it.
        pool.free[word].store(in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1,
                              std::memory_order_relaxed);
    }
}

bool any_page_free(const record_pages& pool)
{
    return std::any_of(std::begin(pool.free), std::end(pool.free), [](const std::atomic<std::uint64_t>& word) {
        return word.load(std::memory_order_seq_cst) != 0;
    });
}

std::uint16_t take_page(record_pages& pool)
{
    for (std::size_t word = 0; word < most_record_pages / 64; ++word) {
        // Relaxed: the compare-and-swap that takes a page acquires it.
        std::uint64_t bits = pool.free[word].load(std::memory_order_relaxed);
        while (bits != 0) {
            const std::uint64_t taken = bits & (bits - 1);
            // Acquire: the writer's reads of the page, before it gave it back, are over.
            if (pool.free[word].compare_exchange_weak(bits, taken, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                return static_cast<std::uint16_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            }
        }
    }
    return no_page;
}

void give_back_page(record_pages& pool, std::uint16_t page)
{
    // Release: what the writer read of the page is read before the next
    // worker writes it; sequentially consistent, for a wait on the pages.
    pool.free[page / 64].fetch_or(std::uint64_t{1} << (page % 64), std::memory_order_seq_cst);
}

}  // namespace builder
