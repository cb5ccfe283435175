// Differential fuzz target: every wide scanner against the plain pass of
// next_char, on the same cookie bytes cut into reads at the fuzzer's
// choice, the pass in segments of a size, with slots, record pages and
// workers of its choice, the writer taking segments or not, and a read
// that fails, reads that serve less than asked for or a file whose size
// at the start is not its size; and every block scanner and segment
// scanner from a state of the fuzzer's choice.
// Any difference in the hash file, the status or the final state aborts.
// At its exit it says how often the pass over segments went each way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/scanners/block.h"
#include "builder/scanners/table.h"
#include "tests/fake_system.h"

namespace {

void require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// How often the pass over segments went each way, over the whole run.
struct ways {
    std::uint64_t runs = 0;
    std::uint64_t segments = 0;
    std::uint64_t smallest = 0;
    std::uint64_t runs_with_parts = 0;
    std::uint64_t parts = 0;
    std::uint64_t runs_with_spills = 0;
    std::uint64_t spilled = 0;
    std::uint64_t runs_with_pages = 0;
    std::uint64_t page_waits = 0;
} taken;

void say_ways()
{
    std::fprintf(stderr,
                 "segments: %llu runs, %llu segments (%llu of the smallest size), parts in %llu runs (%llu parts), "
                 "the writer's spill in %llu runs (%llu segments), record pages in %llu runs (%llu waits for one)\n",
                 static_cast<unsigned long long>(taken.runs), static_cast<unsigned long long>(taken.segments),
                 static_cast<unsigned long long>(taken.smallest),
                 static_cast<unsigned long long>(taken.runs_with_parts), static_cast<unsigned long long>(taken.parts),
                 static_cast<unsigned long long>(taken.runs_with_spills),
                 static_cast<unsigned long long>(taken.spilled), static_cast<unsigned long long>(taken.runs_with_pages),
                 static_cast<unsigned long long>(taken.page_waits));
}

[[maybe_unused]] const int said_at_exit = std::atexit(say_ways);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    fake::setup how;
    const std::size_t read_count = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < read_count; ++i) {
        how.read_sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 200));
    }
    // Up to two groups of the AVX2 lanes, 2 KiB each, and a little more;
    // slots from a record's size to the program's own, so that records
    // outgrow them or fit.
    const std::size_t segment_size = provider.ConsumeIntegralInRange<std::size_t>(1, 4200);
    const std::size_t records_room = provider.ConsumeIntegralInRange<std::size_t>(1, 2048);
    const unsigned workers = provider.ConsumeIntegralInRange<unsigned>(1, 12);
    const bool writer_takes = provider.ConsumeBool();
    const std::size_t record_pages = provider.ConsumeIntegralInRange<std::size_t>(0, 9);  // 9: all the run has
    // What the system does to the run: nothing, a read failing from a byte
    // on, reads serving less than asked for, or a size at the start that is
    // not the file's.
    const unsigned trouble = provider.ConsumeIntegralInRange<unsigned>(0, 3);
    const std::size_t trouble_at = provider.ConsumeIntegralInRange<std::size_t>(0, 9000);
    const builder::scan_state start = {
        provider.ConsumeIntegral<std::uint64_t>() >> provider.ConsumeIntegralInRange(8, 63), provider.ConsumeBool()};
    how.input = provider.ConsumeRemainingBytesAsString();

    const fake::result expected = fake::run(1, {.input = how.input}, builder::scan_text_plain);
    for (const auto& [name, scanner] : fake::stream_passes()) {
        const fake::result got = fake::run(1, how, scanner);
        require(got.output == expected.output && got.status == expected.status && got.error == expected.error);
    }

    fake::setup segments_how = {.input = how.input};
    fake::setup plain_how = {.input = how.input};
    if (trouble == 1) {
        segments_how.read_error = plain_how.read_error = 5;  // EIO
        segments_how.fail_at = plain_how.fail_at = trouble_at;
        plain_how.regular_file = true;
    } else if (trouble == 2) {
        segments_how.positional_read_most = 1 + trouble_at % 300;
    } else if (trouble == 3) {
        segments_how.size_shown = trouble_at;
    }
    const fake::result reference = trouble == 1 ? fake::run(1, plain_how, builder::scan_text_plain) : expected;
    const fake::result in_segments =
        fake::run_in_segments(segments_how, segment_size, workers, builder::best_scanner(), records_room, writer_takes,
                              record_pages == 9 ? static_cast<std::size_t>(-1) : record_pages);
    require(in_segments.output == reference.output && in_segments.status == reference.status &&
            in_segments.error == reference.error);
    ++taken.runs;
    taken.segments += in_segments.segments.segments;
    taken.smallest += in_segments.segments.smallest;
    taken.runs_with_parts += in_segments.segments.parts != 0;
    taken.parts += in_segments.segments.parts;
    taken.runs_with_spills += in_segments.segments.spilled != 0;
    taken.spilled += in_segments.segments.spilled;
    taken.runs_with_pages += in_segments.segments.pages != 0;
    taken.page_waits += in_segments.segments.page_waits;

    require(fake::block_difference(how.input, start).empty());
    // And as one segment, counted first, then scanned from that state.
    if (how.input.size() <= builder::max_segment_size) {
        require(fake::segment_difference(how.input, start).empty());
    }
    return 0;
}
