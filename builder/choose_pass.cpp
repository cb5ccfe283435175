#include "builder/choose_pass.h"

#include "builder/passes/stream.h"
#include "builder/scanners/block.h"
#include "builder/scanners/table.h"

#if QUIPSCAN_HAVE_THREADS
#include <algorithm>
#include <cstdint>

#include "builder/passes/segments/pass.h"
#include "platform/system.h"
#include "textio/text_output.h"
#endif

namespace builder {

#if QUIPSCAN_HAVE_THREADS
namespace {

// Where the threads start to pay, measured on realistic cookie files.
constexpr std::uint64_t smallest_parallel_file = std::uint64_t{8} << 20;
// On Linux segments of this size keep the workers' buffers small, and a
// turn of the text from thin to dense costs little: larger ones read 1 GiB
// faster but took text whose density changes longer (doc/design.md). A
// read costs more on Windows: under Wine, 1 GiB took 1.4 times as long in
// segments of 64 KiB as in the largest.
#ifdef _WIN32
constexpr std::size_t segment_size = max_segment_size;
#else
constexpr std::size_t segment_size = std::size_t{64} * 1024;
#endif

}  // namespace
#endif

void scan_text(scan_state& state)
{
#if QUIPSCAN_HAVE_THREADS
    const platform::input_file file = platform::standard_input_file();
    if (file.regular && file.size > file.offset && file.size - file.offset >= smallest_parallel_file &&
        textio::output_collected()) {
        // A worker for each processor but one; the main thread writes.
        // Standard output goes out on a thread of its own only where a
        // processor is left for that too, with what else runs now: on one
        // the workers need, it slows them more than it frees the writer.
        const unsigned processors = platform::processors_available();
        const unsigned workers = std::min(processors - 1, most_workers);
        if (processors > 1) {
            segment_plan plan = {file.offset, file.size - file.offset, segment_size, workers};
            plan.write_behind = workers + 2 <= processors && workers + 2 + platform::others_running() <= processors;
            scan_file_segments(state, plan, best_scanner());
            return;
        }
    }
#endif
#if QUIPSCAN_DOS
    // In 16-bit code each 64-bit word of the bitmask scanners is a pair of
    // registers and each of their multiplications several: one look at
    // each byte, its class from a table, costs less.
    scan_text_blocks(state, scan_block_lookup);
#else
    scan_text_wide(state);
#endif
}

}  // namespace builder
