// Standard input mapped a window at a time, on Linux.
//
// A window is kept only where the kernel maps the file's cached pages 2 MiB
// at a time: touching it then costs one fault, where a read would copy all
// of it. Where the file is cached in 4 KiB pages the faults and unmapping
// cost more than the copy (1 GiB on one core: 1.12 times as long), so such
// a window is given up and read. Which it is shows in the page map once the
// window's first byte is touched: a fault in small pages maps only the
// 64 KiB around it, not the window's last page. A file may be cached partly
// in each, so the windows are looked at all along.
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
// After a window in small pages the next few are read untried, twice as
// many after each such window in a row, up to a most: a look at a window
// costs about 20 us, a quarter of what a window in a large page saves.
unsigned windows_untried = 0;
unsigned untried_after_small = 0;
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

// Whether the window's last page is mapped, only its first touched.
bool mapped_whole(const unsigned char* start, std::size_t size)
{
    const std::uintptr_t last_page = reinterpret_cast<std::uintptr_t>(start + size - 1) / page_size;
    std::uint64_t entry = 0;
    const auto at = static_cast<off_t>(last_page * sizeof entry);
    return pread(page_map, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry) && (entry >> 63) != 0;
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
    if (windows_untried > 0) {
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
    if (!mapped_whole(window_start, size)) {
        unmap_standard_input();  // and read: a shrunk file's end is found then
        untried_after_small = std::min(std::max(2 * untried_after_small, 1U), most_untried);
        windows_untried = untried_after_small;
        return nullptr;
    }
    untried_after_small = 0;
    return window_start;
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
