// The input translation: CRs dropped, the first Ctrl-Z ends the text,
// whatever the sizes of the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_system.h"

namespace {

struct translation_case {
    const char* name;
    std::string raw;
    std::string text;
};

const std::vector<translation_case> translation_cases = {
    {"empty input", "", ""},
    {"lone CR between letters", "A\rB", "AB"},
    {"run of CRs before LF", "\r\r\n", "\n"},
    {"CR LF line ends", "ab\r\ncd\r\n", "ab\ncd\n"},
    {"LF alone kept", "a\nb", "a\nb"},
    {"CR as the last byte", "ab\r", "ab"},
    {"only CRs", "\r\r\r", ""},
    {"Ctrl-Z in the middle",
     std::string("ab\x1a"
                 "cd\r\n",
                 7),
     "ab"},
    {"Ctrl-Z first",
     std::string("\x1a"
                 "abc",
                 4),
     ""},
    {"CR before Ctrl-Z", std::string("a\r\x1a\r\n", 5), "a"},
    {"second Ctrl-Z after the first", std::string("x\x1a\x1ay", 4), "x"},
    {"byte 0xFF and NUL delivered", std::string("\xff\0\xfe", 3), std::string("\xff\0\xfe", 3)},
};

TEST(TextInput, TranslatesWhateverTheReadSizes)
{
    const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2}, {3}, {1, 4}, {5, 1, 2}};
    for (const translation_case& c : translation_cases) {
        for (const auto& split : splits) {
            const fake::translation t = fake::translate({.input = c.raw, .read_sizes = split});
            EXPECT_EQ(t.text, c.text) << c.name << ", reads of " << (split.empty() ? 0 : split[0]);
            EXPECT_EQ(t.ended_reads, 0U) << c.name << ": read again after the end";
        }
    }
}

TEST(TextInput, ReadsNothingAfterCtrlZ)
{
    std::string raw = "cookie\r\n";
    raw += '\x1a';
    raw += std::string(1000, 'x');
    const fake::translation t = fake::translate({.input = raw, .read_sizes = {4}});
    EXPECT_EQ(t.text, "cookie\n");
    EXPECT_EQ(t.reads, 3U);  // "cook", "ie\r\n", then the block with the Ctrl-Z
}

TEST(TextInput, ReadFailureEndsTheText)
{
    const fake::translation t = fake::translate({.input = "ab\r\n", .read_sizes = {3}, .read_error = 5});
    EXPECT_EQ(t.text, "ab\n");
    EXPECT_EQ(t.ended_reads, 0U);
}

}  // namespace

// A regular file read through windows mapped into memory gives the plain
// pass's records, wherever it starts, whatever ends it: the end of the
// file, a Ctrl-Z (the file offset left past it), or the file cut short
// under a window, whose bytes past the cut read as zeros.
TEST(TextInput, MappedWindowsGiveThePlainPassRecords)
{
    std::string input;
    for (int i = 0; input.size() < (std::size_t{9} << 20) / 2; ++i) {
        input += "cookie " + std::to_string(i) + " %%%\r\n%%\r\n";
    }
    const std::size_t megabyte = std::size_t{1} << 20;
    const std::string with_ctrl_z = input.substr(0, 2 * megabyte + 5) + "\x1a" + input.substr(2 * megabyte + 5);
    const struct {
        const char* name;
        std::string bytes;
        std::size_t start;
        std::size_t cut_at;
    } cases[] = {
        {"from the start", input, 0, static_cast<std::size_t>(-1)},
        {"from an offset inside a page", input, 12345, static_cast<std::size_t>(-1)},
        {"a Ctrl-Z in the third window", with_ctrl_z, 0, static_cast<std::size_t>(-1)},
        {"cut inside the second window", input, 0, megabyte + 4321},
        {"cut at a window's end", input, 0, 2 * megabyte},
        {"cut between a separator's percent signs", input, 0, input.find("%%", 3 * megabyte) + 1},
    };
    for (const auto& c : cases) {
        const std::string kept = c.bytes.substr(0, std::min(c.cut_at, c.bytes.size()));
        const fake::result expected =
            fake::run(1, {.input = kept, .regular_file = true, .start = c.start}, builder::scan_text_plain);
        const std::pair<const char*, builder::text_scanner> passes[] = {{"plain", builder::scan_text_plain},
                                                                        {"wide", builder::scan_text_wide}};
        for (const auto& [name, scan] : passes) {
            const fake::result got = fake::run(
                1, {.input = c.bytes, .regular_file = true, .start = c.start, .mappable = true, .cut_at = c.cut_at},
                scan);
            EXPECT_EQ(got.status, 0) << c.name << ", " << name;
            EXPECT_TRUE(got.output == expected.output) << c.name << ", " << name;
            EXPECT_EQ(got.final_offset, expected.final_offset) << c.name << ", " << name;
            EXPECT_GE(got.windows.size(), 2U) << c.name << ", " << name;
            EXPECT_EQ(got.reads, c.cut_at == static_cast<std::size_t>(-1) && c.bytes == input ? 1U : 0U)
                << c.name << ", " << name << ": a read only to find the end after the last window";
        }
    }
}
