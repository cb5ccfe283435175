// Standard input mapped a window at a time, on Linux.
//
// A window is kept only where the kernel holds the file's cached pages in
// large folios: a fault then maps a whole folio, up to the window's 2 MiB
// at once, where a read would copy all of it. Where the file is cached in
// 4 KiB folios, as a file written in small pieces is, each fault maps only
// the 64 KiB around it, and the faults and unmapping cost more than the
// copy (1 GiB on one core: 1.4 times as long), so such a window is given
// up and read. Which it is shows in the page map once the window has been
// touched at a few places. A file may be cached partly in each, so the
// windows are looked at all along.
//
// A file that shrinks under a window faults with SIGBUS past its new end.
// The handler maps zeros over the rest of the window, the scan goes on over
// them to the window's end, and the text ends there: the records so far, as
// a read that found the end would leave them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "platform/system.h"

namespace platform {

namespace {

// The window, set by the one thread that reads standard input and read by
// the handler of that thread's faults: volatile for the handler's sake.
unsigned char* volatile window_start = nullptr;
volatile std::size_t window_size = 0;
volatile sig_atomic_t window_shrank = 0;
std::size_t page_size = 0;  // set before the handler is

enum class mapping { untried, tried, refused };
mapping input_mapping = mapping::untried;
int page_map = -1;  // /proc/self/pagemap
// A look at a window costs about 15 us in large folios, a sixth of what
// mapping it saves, and 40 us in small ones with the unmapping, a third of
// what mapping it would lose. So after a window found in small folios the
// next few are read untried, and after one in large folios the next few are
// mapped untried: twice as many after each such window in a row, up to a
// most.
unsigned windows_untried = 0;
bool untried_mapped = false;  // how the windows untried are taken
bool in_one_folio = false;    // the window, or the one looked at last, is mapped whole
unsigned untried_in_a_row = 0;
constexpr unsigned most_untried = 16;
struct sigaction before_mapping {};

void on_bus_error(int /*signal*/, siginfo_t* info, void* /*context*/)
{
    auto* const at = static_cast<unsigned char*>(info->si_addr);
    unsigned char* const start = window_start;
    const std::size_t size = window_size;
    if (start != nullptr && at >= start && at < start + size) {
        unsigned char* const from = start + static_cast<std::size_t>(at - start) / page_size * page_size;
        const auto rest = static_cast<std::size_t>(start + size - from);
        if (mmap(from, rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            window_shrank = 1;
            return;
        }
    }
    // No fault of a window's: the fault comes again, as if there were no handler.
    sigaction(SIGBUS, &before_mapping, nullptr);
}

bool handle_bus_errors()
{
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        return false;
    }
    page_size = static_cast<std::size_t>(page);
    struct sigaction handler {};
    handler.sa_sigaction = on_bus_error;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    sigset_t bus_error;
    sigemptyset(&bus_error);
    sigaddset(&bus_error, SIGBUS);
    // A blocked SIGBUS from a fault would end the run whatever the handler.
    return sigaction(SIGBUS, &handler, &before_mapping) == 0 && sigprocmask(SIG_UNBLOCK, &bus_error, nullptr) == 0;
}

// The window's first half touched once every sample_spacing bytes: four
// times the 64 KiB a fault maps around it in small folios, so that there
// those faults map a quarter of it, and in large folios most or all of it.
// Only the first half, for the memory's sake: the text input gives that back
// before it scans the second. A folio of 2 MiB maps the whole window at the
// first touch; then that is all it takes.
constexpr std::size_t sample_spacing = std::size_t{256} * 1024;
std::uint64_t page_entries[input_window_size / 2 / 4096];  // of the page map, for half a window

std::size_t mapped_pages(const unsigned char* start, std::size_t size)
{
    const std::size_t pages = std::min(size / page_size, std::size(page_entries));
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start) / page_size * sizeof page_entries[0]);
    const ssize_t got = pread(page_map, page_entries, pages * sizeof page_entries[0], at);
    if (got < 0) {
        return 0;
    }
    const auto entries = static_cast<std::size_t>(got) / sizeof page_entries[0];
    return static_cast<std::size_t>(
        std::count_if(page_entries, page_entries + entries, [](std::uint64_t entry) { return (entry >> 63) != 0; }));
}

bool in_large_folios(const unsigned char* start, std::size_t size)
{
    const std::size_t pages = size / page_size;
    in_one_folio = pages == 0 || mapped_pages(start + size - page_size, page_size) == 1;
    if (in_one_folio) {
        return true;
    }
    const std::size_t half = size / 2;
    for (std::size_t at = sample_spacing; at < half; at += sample_spacing) {
        static_cast<void>(*static_cast<const volatile unsigned char*>(start + at));
    }
    return mapped_pages(start, half) >= half / page_size / 2;
}

}  // namespace

const unsigned char* map_standard_input(std::uint64_t offset, std::size_t size)
{
    if (input_mapping == mapping::untried) {
        page_map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        input_mapping = page_map >= 0 && handle_bus_errors() ? mapping::tried : mapping::refused;
    }
    if (input_mapping == mapping::refused) {
        return nullptr;
    }
    if (windows_untried > 0 && !untried_mapped) {
        --windows_untried;
        return nullptr;
    }
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) {
        return nullptr;  // past what this system's file offsets hold
    }
    void* const at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, static_cast<off_t>(offset));
    if (at == MAP_FAILED) {
        input_mapping = mapping::refused;
        return nullptr;
    }
    window_size = size;
    window_shrank = 0;
    window_start = static_cast<unsigned char*>(at);
    static_cast<void>(*static_cast<const volatile unsigned char*>(at));
    if (windows_untried > 0) {
        --windows_untried;
        return window_start;
    }
    const bool large = in_large_folios(window_start, size);
    untried_in_a_row = large == untried_mapped ? std::min(std::max(2 * untried_in_a_row, 1U), most_untried) : 1;
    untried_mapped = large;
    windows_untried = untried_in_a_row;
    if (!large) {
        unmap_standard_input();  // and read: a shrunk file's end is found then
        return nullptr;
    }
    return window_start;
}

void release_standard_input_front(std::size_t size)
{
    unsigned char* const start = window_start;
    if (start != nullptr && !in_one_folio && size % page_size == 0 && size < window_size) {
        // Before the pages go, for the handler; the rest is unmapped with it.
        window_start = start + size;
        window_size = window_size - size;
        munmap(start, size);
    }
}

bool unmap_standard_input()
{
    unsigned char* const start = window_start;
    if (start == nullptr) {
        return true;
    }
    window_start = nullptr;  // before the window goes, for the handler
    munmap(start, window_size);
    return window_shrank == 0;
}

}  // namespace platform
