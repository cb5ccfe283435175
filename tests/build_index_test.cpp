// The whole pass in this process: records, usage, failures and the way
// standard output is written, over every scanner and many read sizes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "builder/rule/record.h"
#include "builder/scanners/block.h"
#include "tests/cookie_cases.h"
#include "tests/fake_system.h"
#include "textio/text_output.h"

namespace {

// By the format's own words, not the program's formatting.
std::string hash_file(const std::vector<std::uint64_t>& values)
{
    std::string out;
    for (const std::uint64_t v : values) {
        out += tests::record(v);
    }
    return out;
}

TEST(IndexRecord, AtLeastSixLowerCaseDigits)
{
    const struct {
        std::uint64_t value;
        const char* digits;
    } cases[] = {
        {0, "000000"},          {0x10, "000010"},         {0xabcdef, "abcdef"},       {0xffffff, "ffffff"},
        {0x1000000, "1000000"}, {0xffffffff, "ffffffff"}, {0x100000004, "100000004"}, {UINT64_MAX, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        char digits[builder::max_record_digits];
        EXPECT_EQ(std::string(digits, builder::format_record(c.value, digits)), c.digits);
    }
}

// The plain pass and every other a whole run can take.
std::vector<std::pair<std::string, builder::text_scanner>> scanners()
{
    std::vector<std::pair<std::string, builder::text_scanner>> all = {{"plain", builder::scan_text_plain}};
    for (const auto& pass : fake::stream_passes()) {
        all.push_back(pass);
    }
    return all;
}

// The edge cases every build runs, here over every scanner and reads of
// one, two and three bytes.
TEST(BuildIndex, EdgeCasesGiveTheirHashFiles)
{
    const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2}, {3}, {2, 1}};
    for (const tests::edge_case& c : tests::edge_cases()) {
        for (const auto& [scanner_name, scanner] : scanners()) {
            for (const auto& split : splits) {
                const fake::result r = fake::run(1, {.input = c.cookies, .read_sizes = split}, scanner);
                EXPECT_EQ(r.status, 0) << c.name;
                EXPECT_EQ(r.output, c.hash_file)
                    << c.name << ", " << scanner_name << " scanner, reads of " << (split.empty() ? 0 : split[0]);
                EXPECT_EQ(r.error, "") << c.name;
            }
        }
    }
}

TEST(BuildIndex, ReadBoundaryBetweenAnyTwoBytes)
{
    // Separators split between two percent signs, a percent sign and its CR,
    // and just before a Ctrl-Z, over block and 64-byte chunk boundaries.
    std::string input = std::string(62, 'a') + "%%\r\n" + std::string(60, 'b') + "%\r%\r\n%%%";
    input += '\x1a';
    input += "%%\r\n";
    const std::string expected = hash_file({0, 0x42, 0x82, 0x86});
    for (std::size_t first = 1; first < input.size(); ++first) {
        for (const auto& [scanner_name, scanner] : scanners()) {
            const fake::result r = fake::run(1, {.input = input, .read_sizes = {first, input.size()}}, scanner);
            ASSERT_EQ(r.output, expected) << scanner_name << " scanner, first read of " << first;
        }
    }
}

TEST(BuildIndex, AnyArgumentBringsTheUsage)
{
    const std::string usage = "Cookies file index maker\r\nusage: quipscan   <cookiefile    >hashfile\r\n";
    for (const int argument_count : {0, 2, 3, 10}) {
        const fake::result r = fake::run(argument_count, {.input = "%%\r\n"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error, usage);
        EXPECT_EQ(r.output, "");
        EXPECT_TRUE(r.output_writes.empty());
        EXPECT_EQ(r.reads, 0U) << "standard input must not be read";
    }
}

TEST(BuildIndex, OutputIntoTheInputIsRefusedBeforeAnything)
{
    const fake::result r = fake::run(1, {.input = "%%\r\n", .output_is_input = true});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error, "quipscan: cannot write standard output: it is the cookie file being read\r\n");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.reads, 0U) << "standard input must not be read";
}

TEST(BuildIndex, TerminalGetsEachRecordBeforeMoreInputIsRead)
{
    for (const auto& [scanner_name, scanner] : scanners()) {
        const fake::result r =
            fake::run(1, {.input = "a\r\n%%\r\nb\r\n%%\r\n", .read_sizes = {7}, .terminal = true}, scanner);
        EXPECT_EQ(r.output, hash_file({0, 7, 14})) << scanner_name;
        EXPECT_EQ(r.output_writes, (std::vector<std::size_t>{8, 8, 8})) << scanner_name;
        // The first record before any read; each later one before the next read.
        EXPECT_EQ(r.trace, "wrwrwr") << scanner_name;
    }
}

TEST(BuildIndex, FileGetsWholePiecesAndTheRestAtTheEnd)
{
    // Records of 8 bytes, enough for three pieces and some.
    const auto [input, expected] = tests::many_cookies(static_cast<int>(3 * textio::output_piece_size / 8 + 1000));
    for (const auto& [scanner_name, scanner] : scanners()) {
        const fake::result r = fake::run(1, {.input = input, .read_sizes = {4093}}, scanner);
        EXPECT_EQ(r.output, expected) << scanner_name;
        ASSERT_GE(r.output_writes.size(), 3U) << scanner_name;
        for (std::size_t i = 0; i + 1 < r.output_writes.size(); ++i) {
            EXPECT_EQ(r.output_writes[i], textio::output_piece_size) << scanner_name << ", write " << i;
        }
    }
}

TEST(BuildIndex, OffsetsPastFourGibibytesDoNotWrap)
{
    for (const builder::scanner& s : fake::running_scanners()) {
        builder::scan_state state = {0xfffffff0, false};
        bool ended = false;
        const std::string records =
            fake::scan_records(s.scan_block, std::string(14, 'a') + "%%\r\n%%\r\n", state, ended);
        EXPECT_EQ(records, hash_file({0x100000002, 0x100000006})) << s.name;
        EXPECT_EQ(state.offset, 0x100000006U) << s.name;
        EXPECT_FALSE(ended);
    }
}

// A pipe is read in reads as large as the pipe has been made, up to a
// megabyte; anything else in the usual blocks.
TEST(BuildIndex, PipeIsReadInReadsAsLargeAsItself)
{
    const std::string input = std::string(3000000, 'a') + "%%\r\n";
    const struct {
        std::size_t capacity;
        std::size_t read;
    } cases[] = {
        {0, std::size_t{128} * 1024},
        {65536, std::size_t{128} * 1024},
        {std::size_t{1} << 20, std::size_t{1} << 20},
        {std::size_t{4} << 20, std::size_t{1} << 20},
    };
    for (const auto& c : cases) {
        const fake::result r = fake::run(1, {.input = input, .pipe_capacity = c.capacity});
        EXPECT_EQ(r.status, 0) << c.capacity;
        EXPECT_EQ(r.output, "000000\r\n2dc6c4\r\n") << c.capacity;
        EXPECT_EQ(r.largest_read, c.read) << c.capacity;
    }
}

}  // namespace
