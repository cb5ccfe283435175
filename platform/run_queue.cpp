#include "platform/run_queue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/small_file.h"

namespace platform {

unsigned threads_running_besides(const char* root)
{
    char path[256];
    if (!append_to_path(path, sizeof path, 0, root) ||
        !append_to_path(path, sizeof path, std::strlen(path), "/proc/loadavg")) {
        return 0;
    }
    // "0.50 0.40 0.30 3/250 4321": the averages, then the threads running
    // or ready to run (the reader among them) over all there are.
    char text[128];
    std::string_view load = read_small_file(path, text, sizeof text);
    // Cut with remove_prefix and the constructor, which cannot throw: the
    // program links no C++ library.
    for (int field = 0; field < 3; ++field) {
        const std::size_t blank = load.find(' ');
        load.remove_prefix(blank == std::string_view::npos ? load.size() : blank + 1);
    }
    const std::size_t slash = load.find('/');
    std::uint64_t running = 0;
    if (slash == std::string_view::npos || !parse_numbers(std::string_view(load.data(), slash), &running, 1) ||
        running == 0 || running > UINT32_MAX) {
        return 0;
    }
    return static_cast<unsigned>(running - 1);
}

}  // namespace platform
