// The processors that a Linux process's CPU quota allows, from its control
// groups: what the affinity mask does not show in a container.
#pragma once

namespace platform {

// The fewest processors that any CPU quota of this process's control
// groups allows, rounded up, reading every group from the process's own
// up to the root of the mounted hierarchy: cpu.max under version 2,
// cpu.cfs_quota_us over cpu.cfs_period_us under version 1. 0 when no quota
// is set. root is prefixed to /proc and /sys ("" for this system's own).
// Not thread-safe: it works in buffers of its own, kept off a stack that
// may be small.
unsigned cgroup_processors(const char* root);

}  // namespace platform
