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
#include "builder/segment_scanner.h"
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
    const builder::text_scanner wide_scanners[] = {
        builder::scan_text_wide,
        [](builder::scan_state& s) { builder::scan_text_blocks(s, builder::scan_block_portable); },
    };
    for (const builder::text_scanner scanner : wide_scanners) {
        const fake::result got = fake::run(1, how, scanner);
        require(got.output == expected.output && got.status == expected.status && got.error == expected.error);
    }

    const fake::result in_segments = fake::run_in_segments({.input = how.input}, segment_size, workers);
    require(in_segments.output == expected.output && in_segments.status == expected.status);

    builder::scan_state plain_state = start;
    bool plain_ended = false;
    const std::string plain_records = fake::scan_records(fake::scan_block_plain, how.input, plain_state, plain_ended);
    for (const auto& [name, scan_block] : fake::block_scanners()) {
        builder::scan_state state = start;
        bool ended = false;
        require(fake::scan_records(scan_block, how.input, state, ended) == plain_records);
        require(ended == plain_ended);
        require(ended || (state.offset == plain_state.offset && state.pending_percent == plain_state.pending_percent));
    }
    // And as one segment, counted first, then scanned from that state.
    for (const auto& [name, scanner] : fake::segment_scanners()) {
        if (how.input.size() > builder::max_segment_size) {
            break;
        }
        builder::segment_effect effect{};
        builder::scan_state state = start;
        bool ended = false;
        require(fake::scan_segment_records(scanner, how.input, effect, state, ended) == plain_records);
        require(ended == plain_ended && effect.ends_text == plain_ended);
        const builder::scan_state carried = builder::after(effect, start);
        require(carried.offset == plain_state.offset && carried.pending_percent == plain_state.pending_percent);
        require(ended || (state.offset == plain_state.offset && state.pending_percent == plain_state.pending_percent));
    }
    return 0;
}
