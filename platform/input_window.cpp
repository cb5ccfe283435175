// Standard input mapped a window at a time, on Linux.
//
// A window is mapped only where the kernel maps the file's cached pages
// 2 MiB at a time: touching a window then costs one fault, where a read
// would copy all of it. In 4 KiB pages the faults cost more than the copy
// (1 GiB on one core: 1.12 times as long as reading it). Which it is shows
// once, at the first window, in the process's own account of its memory.
//
// A file that shrinks under a window faults with SIGBUS past its new end.
// The handler maps zeros over the rest of the window, the scan goes on over
// them to the window's end, and the text ends there: the records so far, as
// a read that found the end would leave them.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/small_file.h"
#include "platform/system.h"

namespace platform {

namespace {

// The window, set by the one thread that reads standard input and read by
// the handler of that thread's faults: volatile for the handler's sake.
unsigned char* volatile window_start = nullptr;
volatile std::size_t window_size = 0;
volatile sig_atomic_t window_shrank = 0;
std::size_t page_size = 0;  // set before the handler is

enum class mapping { untried, in_large_pages, refused };
mapping input_mapping = mapping::untried;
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

// The process's file pages mapped 2 MiB at a time, in KiB: the
// FilePmdMapped line of /proc/self/smaps_rollup, or 0 when there is none.
std::uint64_t file_pages_in_large_pages()
{
    char text[4096];
    const std::string_view rollup = read_small_file("/proc/self/smaps_rollup", text, sizeof text);
    constexpr std::string_view field = "FilePmdMapped:";
    const std::size_t at = rollup.find(field);
    if (at == std::string_view::npos) {
        return 0;
    }
    std::string_view figure = rollup.substr(at + field.size());
    figure.remove_prefix(std::min(figure.find_first_not_of(' '), figure.size()));
    std::uint64_t kib = 0;
    return parse_number(figure, kib) ? kib : 0;
}

}  // namespace

const unsigned char* map_standard_input(std::uint64_t offset, std::size_t size)
{
    if (input_mapping == mapping::refused) {
        return nullptr;
    }
    const bool first = input_mapping == mapping::untried;
    const std::uint64_t large_before = first ? file_pages_in_large_pages() : 0;
    void* const at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, STDIN_FILENO, static_cast<off_t>(offset));
    if (at == MAP_FAILED) {
        input_mapping = mapping::refused;
        return nullptr;
    }
    window_size = size;
    window_shrank = 0;
    window_start = static_cast<unsigned char*>(at);
    if (first) {
        bool large = handle_bus_errors();
        if (large) {
            // One byte touched maps the whole window, where it goes in one page.
            static_cast<void>(*static_cast<const volatile unsigned char*>(at));
            large = file_pages_in_large_pages() > large_before;
        }
        if (!large) {
            unmap_standard_input();
            input_mapping = mapping::refused;
            return nullptr;
        }
        input_mapping = mapping::in_large_pages;
    }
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
