#include "platform/cgroup_quota.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/small_file.h"

namespace platform {

namespace {

constexpr std::size_t path_capacity = 8192;

// Processors that quota over period allows, rounded up; at least one.
unsigned processors_of(std::uint64_t quota, std::uint64_t period)
{
    const std::uint64_t processors = quota / period + (quota % period != 0 ? 1 : 0);
    if (processors == 0) {
        return 1;
    }
    return processors > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                             : static_cast<unsigned>(processors);
}

// The quota of one group, the folder path (of length length), as
// processors; 0 when it sets none.
unsigned group_processors(char* path, std::size_t length, bool version_2)
{
    char text[64];
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (version_2) {
        // "QUOTA PERIOD", or "max PERIOD" for none.
        std::uint64_t limit[2] = {};
        if (!append_to_path(path, path_capacity, length, "/cpu.max") ||
            !parse_numbers(read_small_file(path, text, sizeof text), limit, 2)) {
            return 0;
        }
        quota = limit[0];
        period = limit[1];
    } else {
        // A quota of -1 is none, and does not parse as a number.
        if (!append_to_path(path, path_capacity, length, "/cpu.cfs_quota_us") ||
            !parse_numbers(read_small_file(path, text, sizeof text), &quota, 1) ||
            !append_to_path(path, path_capacity, length, "/cpu.cfs_period_us") ||
            !parse_numbers(read_small_file(path, text, sizeof text), &period, 1)) {
            return 0;
        }
    }
    return period == 0 || quota == 0 ? 0 : processors_of(quota, period);
}

// Whether the comma-separated list of controllers names the cpu one.
bool names_cpu(std::string_view controllers)
{
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "cpu") {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

// The smallest quota of the group on line of /proc/self/cgroup and every
// level above it, into allowed.
void take_group(const char* root, std::string_view line, unsigned& allowed)
{
    static char path[path_capacity];
    // "ID:CONTROLLERS:PATH": no controllers for the one hierarchy of
    // version 2, mounted at /sys/fs/cgroup; under version 1 the cpu
    // controller's own, mounted at /sys/fs/cgroup/CONTROLLERS.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
        return;
    }
    // Views made from the places found, not by substr, whose check of them
    // would bring in the C++ library for its exception.
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string_view group(line.data() + second + 1, line.size() - second - 1);
    const bool version_2 = controllers.empty();
    if ((!version_2 && !names_cpu(controllers)) || group.empty() || group[0] != '/') {
        return;
    }
    if (!append_to_path(path, path_capacity, 0, root) ||
        !append_to_path(path, path_capacity, std::strlen(path), "/sys/fs/cgroup")) {
        return;
    }
    std::size_t length = std::strlen(path);
    if (!version_2) {
        if (length + 1 + controllers.size() >= path_capacity) {
            return;
        }
        path[length++] = '/';
        std::memcpy(path + length, controllers.data(), controllers.size());
        length += controllers.size();
    }
    const std::size_t mount_length = length;
    if (length + group.size() >= path_capacity) {
        return;
    }
    std::memcpy(path + length, group.data(), group.size());
    length += group.size();
    while (length > mount_length && path[length - 1] == '/') {
        --length;  // the root group's "/"
    }
    // Every level, the mount's root included: in a container that root
    // is the container's own group, whose quota is the one that counts.
    for (;;) {
        const unsigned processors = group_processors(path, length, version_2);
        if (processors != 0 && (allowed == 0 || processors < allowed)) {
            allowed = processors;
        }
        if (length <= mount_length) {
            break;
        }
        while (length > mount_length && path[length - 1] != '/') {
            --length;
        }
        if (length > mount_length) {
            --length;  // the slash before the last name
        }
    }
}

}  // namespace

unsigned cgroup_processors(const char* root)
{
    static char groups_path[path_capacity];
    // A line longer than this names a group whose path does not fit either.
    static char line[path_capacity];
    if (!append_to_path(groups_path, path_capacity, 0, root) ||
        !append_to_path(groups_path, path_capacity, std::strlen(groups_path), "/proc/self/cgroup")) {
        return 0;
    }
    unsigned allowed = 0;
    read_lines(groups_path, line, sizeof line, [&](std::string_view group) { take_group(root, group, allowed); });
    return allowed;
}

}  // namespace platform
