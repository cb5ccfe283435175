// Every scanner against the plain pass of next_char, over random inputs
// rich in the bytes that matter, cut into random reads. Fixed seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/passes/segments/effect.h"
#include "builder/scanners/block.h"
#include "builder/scanners/table.h"
#include "tests/fake_system.h"
#include "tests/random_sizes.h"
#include "textio/text_output.h"
#include "textio/text_rules.h"

namespace {

std::string random_cookies(random_sizes& random, std::size_t size)
{
    // Mostly the bytes that steer the pass, some plain text, any byte now and then.
    static const char steering[] = {'%', '%', '%', '\r', '\n', '\xff', 'a', ' ', '\x1a'};
    std::string bytes(size, '\0');
    const unsigned ctrl_z_weight = random() % 4 == 0 ? 1 : 0;  // most inputs run to the end
    std::size_t run = 0;  // now and then a long run of one steering byte, over whole chunks
    char run_byte = 0;
    for (char& b : bytes) {
        const unsigned pick = static_cast<unsigned>(random() % 1000);
        if (run > 0) {
            b = run_byte;
            --run;
        } else if (pick < 5) {
            run_byte = steering[random() % (sizeof steering - 1)];
            b = run_byte;
            run = random() % 150;
        } else if (pick < 600) {
            b = steering[random() % (sizeof steering - 1 + ctrl_z_weight)];
        } else if (pick < 950) {
            b = static_cast<char>('a' + random() % 26);
        } else {
            b = static_cast<char>(random() % 256);
            if (b == '\x1a' && ctrl_z_weight == 0) {
                b = 'z';
            }
        }
    }
    return bytes;
}

std::vector<std::size_t> random_reads(random_sizes& random, std::size_t input_size)
{
    std::vector<std::size_t> sizes;
    const std::size_t count = 1 + random() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        sizes.push_back(1 + random() % (input_size + 1));
    }
    return sizes;
}

// The shared comparisons (fake::block_difference, fake::segment_difference)
// as GoogleTest assertions.
testing::AssertionResult block_scanners_match(const std::string& input, builder::scan_state start)
{
    const std::string difference = fake::block_difference(input, start);
    return difference.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << difference;
}

testing::AssertionResult segment_scanners_match(const std::string& input, builder::scan_state start)
{
    const std::string difference = fake::segment_difference(input, start);
    return difference.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << difference;
}

TEST(Differential, WholeRunsMatchThePlainPass)
{
    random_sizes random(20261222);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = round < 2500 ? random() % 300 : random() % 5000;
        const std::string input = random_cookies(random, size);
        const fake::result expected = fake::run(1, {.input = input}, builder::scan_text_plain);
        for (const auto& [name, scanner] : fake::stream_passes()) {
            const fake::result got = fake::run(1, {.input = input, .read_sizes = random_reads(random, size)}, scanner);
            ASSERT_EQ(got.output, expected.output) << name << ", round " << round;
            ASSERT_EQ(got.status, expected.status) << name << ", round " << round;
        }
    }
}

// Cookie text with the bytes that matter now and then, over many batches of
// chunks: stretches of plain lines between short runs of random_cookies.
std::string sparse_cookies(random_sizes& random, std::size_t size)
{
    std::string bytes;
    while (bytes.size() < size) {
        const std::size_t line = random() % 300;
        for (std::size_t i = 0; i < line; ++i) {
            bytes += static_cast<char>('a' + random() % 26);
        }
        bytes += "\r\n";
        std::string run = random_cookies(random, 1 + random() % 12);
        std::erase(run, '\x1a');  // a Ctrl-Z would end the text too soon to tell
        bytes += run;
    }
    return bytes;
}

TEST(Differential, LargeInputsMatchThePlainPass)
{
    random_sizes random(1 << 20);
    for (int round = 0; round < 24; ++round) {
        const std::size_t size = 100000 + random() % 300000;
        const std::string input = sparse_cookies(random, size);
        const fake::result expected = fake::run(1, {.input = input}, builder::scan_text_plain);
        std::vector<std::size_t> reads;
        for (int i = 0; i < 4; ++i) {
            reads.push_back(1 + random() % 200000);
        }
        for (const auto& [name, scanner] : fake::stream_passes()) {
            const fake::result got = fake::run(1, {.input = input, .read_sizes = reads}, scanner);
            ASSERT_EQ(got.output, expected.output) << "round " << round;
        }
        ASSERT_GT(expected.output.size(), 8U * 50) << "round " << round << " has too few separators to tell";
    }
}

// Long runs of line ends before a separator move every byte lane of the
// AVX2 count the same way, chunk after chunk: they show a group of chunks
// too long for its lanes, and a lost carry between groups, blocks or
// segments. Through every block scanner as one block, every segment
// scanner as one segment where it fits, and the pass in segments.
TEST(Differential, LongRunsOfLineEndsBeforeASeparator)
{
    const std::string runs[] = {"\n", "\r", "\r\n", "\n\r\r"};
    const std::size_t lengths[] = {2048, 4095, 4096, 4160, 65536, 131072 - 5, 262144};
    for (const std::string& run : runs) {
        for (const std::size_t length : lengths) {
            std::string input = "first\r\n%%\r\n";
            while (input.size() < length) {
                input += run;
            }
            input += "%%\r\nlast\r\n%%";
            ASSERT_TRUE(block_scanners_match(input, {0xfffffff0, false}))
                << "a run of \"" << run << "\", " << length << " bytes";
            if (input.size() <= builder::max_segment_size) {
                ASSERT_TRUE(segment_scanners_match(input, {0, false}))
                    << "a run of \"" << run << "\", " << length << " bytes";
            }
            const fake::result expected = fake::run(1, {.input = input}, builder::scan_text_plain);
            for (const builder::scanner& s : fake::running_scanners()) {
                const fake::result in_segments =
                    fake::run_in_segments({.input = input}, builder::max_segment_size, 3, s);
                ASSERT_EQ(in_segments.output, expected.output)
                    << s.name << " in segments, a run of \"" << run << "\", " << length << " bytes";
            }
        }
    }
}

// Separators close together, so that the records fill the output buffer
// many times within one block; on a terminal each goes out at once.
TEST(Differential, DenseRecordsMatchThePlainPass)
{
    random_sizes random(99);
    for (const bool terminal : {false, true}) {
        for (int round = 0; round < 6; ++round) {
            std::string input;
            while (input.size() < 4 * textio::output_piece_size) {
                std::string cookie = random_cookies(random, random() % 20);
                std::erase(cookie, '\x1a');
                input += "%%\r\n" + cookie;
            }
            const fake::result expected = fake::run(1, {.input = input}, builder::scan_text_plain);
            ASSERT_GT(expected.output.size(), 3 * textio::output_piece_size) << "round " << round;
            const fake::result got =
                fake::run(1, {.input = input, .read_sizes = {1 + random() % 100000}, .terminal = terminal},
                          builder::scan_text_wide);
            ASSERT_EQ(got.output, expected.output) << "terminal " << terminal << ", round " << round;
            if (!terminal) {
                // And as one block, from a pending percent sign past 4 GiB.
                ASSERT_TRUE(block_scanners_match(input, {0x1fffffff0, true})) << "round " << round;
            }
        }
    }
}

TEST(Differential, BlockScannersMatchFromAnyState)
{
    random_sizes random(7);
    const std::uint64_t starts[] = {0, 1, 0xffffff, 0xfffffff0, 0xffffffff, 0x123456789a};
    for (int round = 0; round < 4000; ++round) {
        const std::string input = random_cookies(random, random() % 400);
        const builder::scan_state start = {starts[random() % std::size(starts)], random() % 2 == 0};
        ASSERT_TRUE(block_scanners_match(input, start)) << "round " << round;
    }
}

TEST(Differential, SegmentScannersMatchFromAnyState)
{
    random_sizes random(128);
    const std::uint64_t starts[] = {0, 0xfffff0, 0xffffffa, 0xfffffff0, 0x1fffffffe};
    for (int round = 0; round < 1500; ++round) {
        const std::size_t size = round % 50 == 0 ? builder::max_segment_size : random() % 3000;
        const std::string input = random_cookies(random, size);
        const builder::scan_state start = {starts[random() % std::size(starts)], random() % 2 == 0};
        ASSERT_TRUE(segment_scanners_match(input, start)) << "round " << round;
    }
}

// A percent sign left pending by one chunk, chunks with no stop after it
// that end it or not, then a chunk with a Ctrl-Z: the Ctrl-Z's chunk must
// start from the pending percent sign as the chunks between left it.
TEST(Differential, PendingPercentSignAcrossQuietChunksBeforeACtrlZ)
{
    // Built by append: GCC 12 warns falsely of overlap in "text" + string.
    const std::string pending_ends[] = {std::string("a%").append(62, '\r'), std::string(63, 'a').append("%")};
    const std::string quiet_chunks[] = {"", std::string(64, '\r'), std::string(63, '\r').append("t"),
                                        std::string("t").append(63, '\r'), std::string(128, '\r')};
    const std::string ctrl_z_chunks[] = {"%%\r\nx\x1a", "%\x1a", "\x1a%%", "x%%\r%\x1a", "\r%\x1a"};
    for (const std::string& pending_end : pending_ends) {
        for (const std::string& quiet : quiet_chunks) {
            for (const std::string& ctrl_z : ctrl_z_chunks) {
                std::string input = pending_end + quiet + ctrl_z;
                input.resize(input.size() + 130, 'z');
                for (const builder::scan_state start : {builder::scan_state{0, false}, {0xfffffff0, true}}) {
                    ASSERT_TRUE(segment_scanners_match(input, start))
                        << "after " << quiet.size() << " quiet bytes, \"" << ctrl_z.substr(0, 3) << "\"";
                    ASSERT_TRUE(block_scanners_match(input, start));
                }
            }
        }
    }
}

// Line ends and lone percent signs close together and far apart, between
// two percent signs and across every place of a stretch the scanners count
// a byte at a time: blank lines, LF-only lines, short lines, lone CRs, a
// CR last, percent signs unpaired, pending across CRs, or paired.
TEST(Differential, LineEndsOfEveryDensityMatchThePlainRule)
{
    for (const char* line :
         {"\r\n", "\n", "a\r\n", "a\n", "\r", "ab\r", "\n\r", "abcdefghij\r\n", "a%", "%\r", "%a", "a%%b%", "%\r\n"}) {
        for (std::size_t lines = 0; lines < 90; ++lines) {
            std::string span;
            for (std::size_t i = 0; i < lines; ++i) {
                span += line;
            }
            for (const std::string& input : {"%" + span + "%", "%%" + span + "%%", span + "x%%" + span + "\r",
                                             std::string(lines % 17, 'q') + span + "%\r"}) {
                EXPECT_TRUE(block_scanners_match(input, {0, false}))
                    << lines << " lines of " << testing::PrintToString(line);
                EXPECT_TRUE(block_scanners_match(input, {5, true}))
                    << lines << " lines of " << testing::PrintToString(line);
            }
        }
    }
}

// One separator alone in a chunk, at every place in it, after each way the
// chunk before can end (a percent sign pending, one behind CRs, a run of
// three) and with CRs, LFs or text right before it, from either state.
TEST(Differential, LoneSeparatorAtEveryPlaceOfAChunk)
{
    const std::string endings[] = {"ab", "a%", "%\r", "%\r\r", "\r\n", "%%%", "\r"};
    const std::string fillers[] = {"q\r\n", "\r", "\n"};
    for (const std::string& ending : endings) {
        for (const std::string& filler : fillers) {
            for (std::size_t place = 0; place < 64; ++place) {
                std::string input(64 - ending.size(), 'x');
                input += ending;
                for (std::size_t i = 0; i < place; ++i) {
                    input += filler[i % filler.size()];
                }
                input += "%%\r\nafter\r\n";
                input.resize(64 * 3 + 5, 'z');
                for (const bool pending : {false, true}) {
                    ASSERT_TRUE(block_scanners_match(input, {0xfffffff0, pending}))
                        << "after \"" << ending << "\", place " << place << ", pending " << pending;
                }
            }
        }
    }
}

TEST(Differential, ChunkRuleMatchesTheByteRule)
{
    random_sizes random(64);
    for (int round = 0; round < 20000; ++round) {
        const std::string bytes = random_cookies(random, 64);
        const std::size_t size = random() % 65;
        std::uint64_t cr = 0;
        std::uint64_t eot = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            cr |= std::uint64_t{bytes[i] == '\r'} << i;
            eot |= std::uint64_t{bytes[i] == '\x1a'} << i;
        }
        const std::uint64_t present = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
        const textio::chunk_fate fate = textio::fate_of_chunk(present, cr, eot);
        std::uint64_t delivered = 0;
        bool ends_text = false;
        for (std::size_t i = 0; i < size && !ends_text; ++i) {
            const textio::byte_fate f = textio::fate_of(static_cast<unsigned char>(bytes[i]));
            ends_text = f == textio::byte_fate::ends_text;
            delivered |= std::uint64_t{f == textio::byte_fate::delivered} << i;
        }
        ASSERT_EQ(fate.delivered, delivered) << "round " << round;
        ASSERT_EQ(fate.ends_text, ends_text) << "round " << round;
    }
}

}  // namespace

// The segment scanners' counts against the byte rule: Ctrl-Zs anywhere,
// above all around the blocks of words or vectors that a byte lane can
// count, and in the last chunks of a whole segment.
TEST(Differential, TextCountersMatchTheByteRule)
{
    const auto counters = fake::running_scanners();
    const auto notes = std::make_unique<builder::segment_notes>();
    random_sizes random(255);
    const std::size_t places[] = {0,    1,    7,    8,     31,    32,     2039,   2040,  2041,
                                  8159, 8160, 8161, 16320, 16321, 131007, 131008, 131071};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(round % 10 == 0 ? builder::max_segment_size - random() % 2 : random() % 20000, '\0');
        for (char& b : bytes) {
            b = "\r\n\r\nab%"[random() % 7];
        }
        if (round % 3 != 0 && !bytes.empty()) {
            const std::size_t at = round % 3 == 1 ? random() % bytes.size() : places[random() % std::size(places)];
            if (at < bytes.size()) {
                bytes[at] = '\x1a';
            }
        }
        std::size_t text = 0;
        std::int64_t line_feeds_less_crs = 0;
        for (; text < bytes.size() && bytes[text] != '\x1a'; ++text) {
            line_feeds_less_crs += (bytes[text] == '\n') - (bytes[text] == '\r');
        }
        for (const builder::scanner& counter : counters) {
            const builder::text_count counted =
                counter.count_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), *notes);
            ASSERT_EQ(counted.size, text) << counter.name << ", round " << round;
            ASSERT_EQ(counted.line_feeds_less_crs, line_feeds_less_crs) << counter.name << ", round " << round;
            const builder::text_count alone =
                counter.count_only(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            ASSERT_EQ(alone.size, text) << counter.name << " alone, round " << round;
            ASSERT_EQ(alone.line_feeds_less_crs, line_feeds_less_crs) << counter.name << " alone, round " << round;
        }
    }
}
