// The threads a Linux system has running or ready to run at this moment:
// what the processors an affinity mask and a quota allow do not show, the
// other programs that share them.
#pragma once

namespace platform {

// How many threads besides the caller are running or ready to run on the
// whole system, from the scheduler's count in /proc/loadavg (its fourth
// field, "running/total"); 0 when that cannot be read. root is prefixed to
// /proc ("" for this system's own).
unsigned threads_running_besides(const char* root);

}  // namespace platform
