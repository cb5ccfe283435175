// Standard input mapped a window at a time: the same hash file as reads
// give, whatever falls on a window's edge, from any file offset; a file that
// grows is read on past its size at the start, one that shrinks ends where
// it now does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "builder/scan.h"
#include "platform/system.h"
#include "tests/fake_system.h"

namespace {

constexpr std::size_t window = platform::input_window_size;
constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Cookies of ordinary text, size bytes of them, with what breaks a split
// scan across each window's edge and each half window's, where the window
// is scanned on from its second half: a separator split there, a CR between
// its two percent signs on either side, a run of three percent signs.
std::string cookies_across_windows(std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "cookie number " + std::to_string(i) + " says little\r\n%%\r\n";
    }
    text.resize(size);
    const char* const seams[] = {"%%", "%\r%", "\r%%", "%%%", "\r\n%%\r\n"};
    for (std::size_t edge = window / 2, k = 0; edge + 8 < size; edge += window / 2, ++k) {
        const std::string seam = seams[k % std::size(seams)];
        text.replace(edge - 1, seam.size(), seam);
    }
    return text;
}

std::vector<std::pair<std::string, builder::text_scanner>> passes()
{
    std::vector<std::pair<std::string, builder::text_scanner>> all = {{"plain", builder::scan_text_plain}};
    for (const builder::scanner& s : fake::running_scanners()) {
        all.emplace_back(s.name, fake::blocks_of(s));
    }
    return all;
}

fake::setup file_of(std::string input)
{
    return {.input = std::move(input), .regular_file = true, .mappable = true};
}

TEST(MappedInput, GivesTheHashFileThatReadsGive)
{
    const std::string cookies = cookies_across_windows(5 * window + 17);
    std::string with_ctrl_z = cookies;
    with_ctrl_z[3 * window - 1] = '\x1a';
    std::string with_ctrl_z_in_a_half = cookies;
    with_ctrl_z_in_a_half[2 * window + window / 2 - 1] = '\x1a';
    struct mapped_case {
        const char* name;
        fake::setup file;
        std::size_t windows;
        std::size_t halves_given_back;
    };
    std::vector<mapped_case> cases;
    // The last 17 bytes, short of a window, are read.
    cases.push_back({"from the start", file_of(cookies), 5, 5});
    cases.push_back({"from an offset inside a window", file_of(cookies), 4, 4});
    cases.back().file.start = window + 5;
    cases.push_back({"from an offset in a window's second half", file_of(cookies), 5, 4});
    cases.back().file.start = window / 2 + 3;
    cases.push_back({"windows in small pages between, read", file_of(cookies), 3, 3});
    cases.back().file.small_page_windows = {1, 3};
    cases.push_back({"the first window in small pages, from an offset", file_of(cookies), 3, 3});
    cases.back().file.start = 7;
    cases.back().file.small_page_windows = {0, 4};
    cases.push_back({"Ctrl-Z on the last byte of a window", file_of(with_ctrl_z), 3, 3});
    cases.push_back({"Ctrl-Z on the last byte of a window's first half", file_of(with_ctrl_z_in_a_half), 3, 2});
    cases.push_back({"Ctrl-Z in a window read", file_of(with_ctrl_z), 1, 1});
    cases.back().file.small_page_windows = {1, 2};
    cases.push_back({"grown since the start: the rest read", file_of(cookies), 4, 4});
    cases.back().file.size_shown = 4 * window + 3;  // 8 MiB and 3 bytes
    const fake::setup grown = cases.back().file;
    cases.push_back({"smaller than worth mapping", file_of(cookies.substr(0, 8 * mebibyte - 1)), 0, 0});
    cases.push_back({"the system maps none", file_of(cookies), 0, 0});
    cases.back().file.mappable = false;
    for (const mapped_case& c : cases) {
        fake::setup reads = c.file;
        reads.mappable = false;
        for (const auto& [pass_name, pass] : passes()) {
            const fake::result expected = fake::run(1, reads, pass);
            const fake::result r = fake::run(1, c.file, pass);
            EXPECT_EQ(r.status, 0) << c.name << ", " << pass_name;
            EXPECT_EQ(r.error, "") << c.name << ", " << pass_name;
            EXPECT_TRUE(r.output == expected.output) << c.name << ", " << pass_name;
            EXPECT_EQ(r.windows, c.windows) << c.name << ", " << pass_name;
            EXPECT_EQ(static_cast<std::size_t>(std::count(r.trace.begin(), r.trace.end(), 'h')), c.halves_given_back)
                << c.name << ", " << pass_name;
            // Left where reads leave it: past the Ctrl-Z, or at the end.
            EXPECT_EQ(r.final_offset, expected.final_offset) << c.name << ", " << pass_name;
        }
    }
    // Mapped through the size shown at the start, then read on from there.
    const fake::result r = fake::run(1, grown, builder::scan_text_wide);
    const std::size_t first_read = r.trace.find('r');
    ASSERT_NE(first_read, std::string::npos);
    EXPECT_EQ(std::count(r.trace.begin(), r.trace.begin() + static_cast<std::ptrdiff_t>(first_read), 'm'), 4);
}

// The text ends where the file now ends: a window's bytes past it read as
// zeros, which hold no separator, and nothing is read after.
TEST(MappedInput, FileShrunkWhileMappedEndsAtItsNewEnd)
{
    const std::string cookies = cookies_across_windows(5 * window + 17);
    const std::size_t ends[] = {window + 1,     window + window / 2,   2 * window,
                                3 * window - 1, 3 * window + 4096 + 7, 3 * window + window / 2 + 1};
    for (const std::size_t end : ends) {
        fake::setup file = file_of(cookies);
        file.shrinks_to = end;
        fake::setup cut = file_of(cookies.substr(0, end));
        cut.mappable = false;
        for (const auto& [pass_name, pass] : passes()) {
            const fake::result r = fake::run(1, file, pass);
            EXPECT_EQ(r.status, 0) << end << ", " << pass_name;
            EXPECT_EQ(r.error, "") << end << ", " << pass_name;
            EXPECT_TRUE(r.output == fake::run(1, cut, pass).output) << end << ", " << pass_name;
            EXPECT_EQ(r.windows, end / window + 1) << end << ", " << pass_name;
            EXPECT_EQ(r.reads, 0U) << end << ", " << pass_name;
        }
    }
}

// Where the pass over segments leaves the rest of the file to be read as a
// stream, records too thick for the workers, it is read: a window would
// come on top of the workers' buffers.
TEST(MappedInput, NotAfterThePassOverSegments)
{
    std::string thick;
    while (thick.size() < 9 * mebibyte) {
        thick += "%%\r\n%%%\r\n";
    }
    const fake::result expected = fake::run(1, {.input = thick});
    const std::size_t segment_size = std::size_t{64} * 1024;
    const fake::result r = fake::run_in_segments({.input = thick, .mappable = true}, segment_size, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == expected.output);
    EXPECT_LT(r.positional_reads, thick.size() / segment_size);  // read on as a stream
    EXPECT_EQ(r.windows, 0U);
}

}  // namespace
