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
    // From the last page down, as the first pages are the workers' pairs.
    for (std::size_t word = most_record_pages / 64; word-- > 0;) {
        // Relaxed: the compare-and-swap that takes a page acquires it.
        std::uint64_t bits = pool.free[word].load(std::memory_order_relaxed);
        while (bits != 0) {
            const int last = 63 - std::countl_zero(bits);
            // Acquire: the writer's reads of the page, before it gave it back, are over.
            if (pool.free[word].compare_exchange_weak(bits, bits & ~(std::uint64_t{1} << last),
                                                      std::memory_order_acquire, std::memory_order_relaxed)) {
                return static_cast<std::uint16_t>(word * 64 + static_cast<std::size_t>(last));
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

bool take_page_pair(record_pages& pool, std::uint16_t first)
{
    const std::uint64_t pair = std::uint64_t{3} << (first % 64);
    std::atomic<std::uint64_t>& word = pool.free[first / 64];
    // Relaxed: the compare-and-swap that takes the pages acquires them.
    std::uint64_t bits = word.load(std::memory_order_relaxed);
    while ((bits & pair) == pair) {
        // Acquire: the writer's reads of the pages, before it gave them back, are over.
        if (word.compare_exchange_weak(bits, bits & ~pair, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void give_back_page_pair(record_pages& pool, std::uint16_t first)
{
    // Release: the scan's reads of the segment in them are over before
    // another worker writes them; sequentially consistent, for a wait on
    // the pages.
    pool.free[first / 64].fetch_or(std::uint64_t{3} << (first % 64), std::memory_order_seq_cst);
}

}  // namespace builder
