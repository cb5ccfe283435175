// Differential fuzz target: every wide scanner against the plain pass of
// next_char, on the same cookie bytes cut into reads at the fuzzer's
// choice, the pass in segments of a size and with workers of its choice,
// and every block scanner and segment scanner from a state of the fuzzer's
// choice.
// Any difference in the hash file, the status or the final state aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/scan_wide.h"
#include "builder/scanners.h"
#include "tests/fake_system.h"

namespace {

void require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    fake::setup how;
    const std::size_t read_count = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < read_count; ++i) {
        how.read_sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 200));
    }
    // Up to two groups of the AVX2 lanes, 2 KiB each, and a little more.
    const std::size_t segment_size = provider.ConsumeIntegralInRange<std::size_t>(1, 4200);
    const unsigned workers = provider.ConsumeIntegralInRange<unsigned>(1, 4);
    const builder::scan_state start = {
        provider.ConsumeIntegral<std::uint64_t>() >> provider.ConsumeIntegralInRange(8, 63), provider.ConsumeBool()};
    how.input = provider.ConsumeRemainingBytesAsString();

    const fake::result expected = fake::run(1, {.input = how.input}, builder::scan_text_plain);
    for (const auto& [name, scanner] : fake::stream_passes()) {
        const fake::result got = fake::run(1, how, scanner);
        require(got.output == expected.output && got.status == expected.status && got.error == expected.error);
    }

    const fake::result in_segments = fake::run_in_segments({.input = how.input}, segment_size, workers);
    require(in_segments.output == expected.output && in_segments.status == expected.status);

    require(fake::block_difference(how.input, start).empty());
    // And as one segment, counted first, then scanned from that state.
    if (how.input.size() <= builder::max_segment_size) {
        require(fake::segment_difference(how.input, start).empty());
    }
    return 0;
}
