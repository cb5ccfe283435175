// The parallel pass against the plain one, over standard input as a
// regular file of the fake system: small segments, so that separators,
// runs of percent signs, CRs and Ctrl-Zs fall on their boundaries, any
// number of workers, and a file that changes size while it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder/passes/segments/pass.h"
#include "builder/passes/segments/run_memory.h"
#include "builder/scanners/block.h"
#include "tests/cookie_cases.h"
#include "tests/fake_system.h"
#include "tests/random_sizes.h"
#include "textio/text_output.h"

namespace {

// The plain pass over bytes as a pipe: the reference.
fake::result plain(const std::string& bytes)
{
    return fake::run(1, {.input = bytes}, builder::scan_text_plain);
}

// Equal hash files; else where they first differ, without a diff of
// megabytes of records.
testing::AssertionResult same_hash_file(const std::string& got, const std::string& expected)
{
    if (got == expected) {
        return testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    return testing::AssertionFailure() << "hash files of " << got.size() << " and " << expected.size()
                                       << " bytes differ from byte " << at << ": \"" << got.substr(at, 24)
                                       << "\" instead of \"" << expected.substr(at, 24) << "\"";
}

std::string random_text(random_sizes& random, std::size_t size)
{
    static const char bytes[] = {'%', '%', '%', '%', '\r', '\r', '\n', 'a', 'b', '\xff'};
    std::string text(size, '\0');
    for (char& c : text) {
        c = bytes[random() % sizeof bytes];
    }
    return text;
}

TEST(Parallel, RandomTextMatchesThePlainPass)
{
    random_sizes random(10);
    const std::size_t segment_sizes[] = {1, 2, 3, 7, 63, 64, 65, 100, 129, 1000};
    for (int round = 0; round < 600; ++round) {
        const std::string input = random_text(random, random() % 3000);
        const fake::result expected = plain(input);
        const std::size_t segment_size = segment_sizes[random() % std::size(segment_sizes)];
        const unsigned workers = 1 + static_cast<unsigned>(random() % 8);
        for (const builder::scanner& s : fake::running_scanners()) {
            const fake::result got = fake::run_in_segments({.input = input}, segment_size, workers, s);
            ASSERT_TRUE(same_hash_file(got.output, expected.output))
                << s.name << ", round " << round << ", segments of " << segment_size << ", " << workers << " workers";
            ASSERT_EQ(got.status, 0);
            ASSERT_EQ(got.final_offset, input.size()) << "round " << round;
        }
    }
}

// Every way a segment can begin or end inside a separator, a run of percent
// signs, a run of CRs or a line end, at every place around a boundary.
// Whatever size the density gives each segment, the pieces are moved on a
// byte at a time, through more than a segment of the largest size: every
// place between two bytes of them is seen, in the reads' own offsets, to
// have been a segment's edge. Where the edges fall depends on the order in
// which the threads took the first, smallest segments: the pieces go round
// again, a few times at the most, until every place has been one.
TEST(Parallel, BoundaryInsideEverySteeringRun)
{
    const std::string pieces[] = {"%%\r\n", "%\r%\r\n", "%%%", "%%%%", "%\r\r\r%", "\r\r\r", "%\n%", "a%"};
    for (const std::string& piece : pieces) {
        for (const std::size_t segment_size : {4U, 5U, 8U, 64U}) {
            std::set<std::size_t> edges_inside;  // after this many bytes of the pieces
            for (int round = 0; round < 8 && edges_inside.size() < 2 * piece.size() - 1; ++round) {
                for (std::size_t place = 0; place < segment_size + 2 * piece.size(); ++place) {
                    const std::size_t pieces_at = 3 * segment_size + place;
                    std::string input(pieces_at, 'x');
                    input += piece;
                    input += piece;
                    input += "\r\nafter\r\n%%";
                    const fake::result expected = plain(input);
                    for (const builder::scanner& s : fake::running_scanners()) {
                        const fake::result got = fake::run_in_segments({.input = input}, segment_size, 3, s);
                        ASSERT_TRUE(same_hash_file(got.output, expected.output))
                            << s.name << ", \"" << piece << "\" at " << place << ", segments of " << segment_size;
                        for (const std::size_t offset : got.read_offsets) {
                            if (offset > pieces_at && offset < pieces_at + 2 * piece.size()) {
                                edges_inside.insert(offset - pieces_at);
                            }
                        }
                    }
                }
            }
            EXPECT_EQ(edges_inside.size(), 2 * piece.size() - 1)
                << "\"" << piece << "\", segments of " << segment_size << ": not every place inside was an edge";
        }
    }
}

TEST(Parallel, CtrlZEndsTheTextAndLeavesTheOffsetPastIt)
{
    random_sizes random(26);
    const unsigned workers = 4;
    int stopped_short = 0;  // rounds whose bound on the reads is short of the file's end
    for (int round = 0; round < 300; ++round) {
        std::string input = random_text(random, 50 + random() % 2000);
        const std::size_t ctrl_z = random() % input.size();
        input[ctrl_z] = '\x1a';
        if (random() % 2 == 0) {
            input[random() % input.size()] = '\x1a';  // a later one changes nothing, an earlier one ends it first
        }
        const std::size_t first = input.find('\x1a');
        const fake::result expected = plain(input);
        // Segments small enough that a ring of the largest, 2400 bytes, is
        // often short of the file's end, whatever the slots a worker has
        // (in 73 rounds, and in 82 where a size has 32 bits).
        const std::size_t segment_size = 1 + random() % (2400 / (builder::slots_per_worker * workers));
        const fake::result got = fake::run_in_segments({.input = input}, segment_size, workers);
        ASSERT_TRUE(same_hash_file(got.output, expected.output)) << "round " << round;
        ASSERT_EQ(got.status, 0);
        ASSERT_EQ(got.final_offset, first + 1) << "round " << round;
        // The segment with the Ctrl-Z is the last written, so no segment a
        // ring of slots past it is read, however the workers run.
        const std::size_t bound = first + builder::slots_per_worker * workers * segment_size;
        EXPECT_LE(got.furthest_read, bound) << "round " << round;
        stopped_short += bound < input.size();
    }
    EXPECT_GT(stopped_short, 30) << "too few rounds where the reads must stop before the end";
}

// A file whose size at the start is not the size it has when it is read.
TEST(Parallel, FileThatGrowsOrShrinksIsReadAsItIs)
{
    random_sizes random(33);
    for (int round = 0; round < 200; ++round) {
        const std::string input = random_text(random, 10 + random() % 2000);
        const std::size_t shown = random() % (2 * input.size());
        const fake::result expected = plain(input);
        const fake::result got = fake::run_in_segments({.input = input, .size_shown = shown}, 1 + random() % 150, 5);
        ASSERT_TRUE(same_hash_file(got.output, expected.output)) << "round " << round << ", size shown " << shown;
        ASSERT_EQ(got.final_offset, input.size()) << "round " << round;
    }
}

TEST(Parallel, StartsAtTheFileOffset)
{
    const std::string skipped = "skipped %% text\r\n";
    const std::string text = "cookie\r\n%%\r\nand %%% more\r\n%\r%\r\nend";
    const fake::result expected = plain(text);
    for (const std::size_t segment_size : {1U, 5U, 16U}) {
        const fake::result got =
            fake::run_in_segments({.input = skipped + text, .start = skipped.size()}, segment_size, 3);
        EXPECT_TRUE(same_hash_file(got.output, expected.output)) << "segments of " << segment_size;
        EXPECT_EQ(got.final_offset, skipped.size() + text.size());
    }
}

// A disk with a bad block gives the bytes up to it, then fails: every byte
// read before the failure is indexed, as the stream does, then the message.
TEST(Parallel, ReadFailureIndexesEveryByteBeforeIt)
{
    const std::string input = tests::many_cookies(400).cookies;
    const std::size_t segment_size = 500;
    const std::size_t last_start = (input.size() - 1) / segment_size * segment_size;
    const struct {
        const char* where;
        std::size_t fail_at;
    } failures[] = {
        {"at the first segment's start", 0},
        {"one byte into the first segment", 1},
        {"at a later segment's start", 3 * segment_size},
        {"one byte into it", 3 * segment_size + 1},
        {"in its middle", 3 * segment_size + segment_size / 2},
        {"at its last byte", 4 * segment_size - 1},
        {"inside the last, partial segment", last_start + (input.size() - last_start) / 2},
    };
    for (const auto& f : failures) {
        const fake::setup how = {.input = input, .read_error = EIO, .fail_at = f.fail_at};
        const fake::result expected = fake::run(1, how, builder::scan_text_plain);
        ASSERT_EQ(expected.status, 2);
        ASSERT_EQ(expected.error, std::string("quipscan: cannot read standard input: ") + std::strerror(EIO) + "\r\n");
        for (const unsigned workers : {2U, 8U}) {
            const fake::result got = fake::run_in_segments(how, segment_size, workers);
            EXPECT_EQ(got.status, 2) << f.where << ", " << workers << " workers";
            EXPECT_EQ(got.output, expected.output) << f.where << ", " << workers << " workers";
            EXPECT_EQ(got.error, expected.error) << f.where << ", " << workers << " workers";
            EXPECT_EQ(got.final_offset, expected.final_offset) << f.where << ", " << workers << " workers";
        }
    }
    // A Ctrl-Z before the failure ends the text first: no failure at all.
    const std::string ended = input.substr(0, 1700) + "\x1a" + input.substr(1700);
    const fake::setup how = {.input = ended, .read_error = EIO, .fail_at = 1900};
    const fake::result expected = fake::run(1, how, builder::scan_text_plain);
    ASSERT_EQ(expected.status, 0);
    for (const unsigned workers : {2U, 8U}) {
        const fake::result got = fake::run_in_segments(how, segment_size, workers);
        EXPECT_EQ(got.status, 0) << workers << " workers";
        EXPECT_EQ(got.output, expected.output) << workers << " workers";
        EXPECT_EQ(got.error, "") << workers << " workers";
    }
}

// A look-back that waits for a segment before its own still being read
// reads the next segment meanwhile, into its worker's two record pages,
// and scans it after its own. The read of the first segment is held up
// until four others are made: the three threads besides its reader read
// one segment each and wait for it, so the fourth is one read ahead. The
// segments read ahead end the text, fail, or fill pages of their own too.
TEST(Parallel, LookBackThatWaitsReadsTheNextSegmentAhead)
{
    const std::string thin = tests::many_cookies(3000).cookies;
    std::string dense = thin.substr(0, 3000);
    while (dense.size() < 200000) {
        dense += "%%\r\n";
    }
    std::string ended = thin;
    ended[9000] = '\x1a';
    const struct {
        const char* what;
        std::string input;
        std::size_t fail_at;
        std::size_t record_pages;
        bool reads_ahead;  // else the held read waits for the three others alone
    } cases[] = {
        {"thin text", thin, SIZE_MAX, SIZE_MAX, true},
        {"dense text after the first segments", dense, SIZE_MAX, SIZE_MAX, true},
        {"a Ctrl-Z among the first segments", ended, SIZE_MAX, SIZE_MAX, true},
        {"a read failing among the first segments", thin, 9000, SIZE_MAX, true},
        {"no record pages to read into", thin, SIZE_MAX, 0, false},
    };
    for (const auto& c : cases) {
        const fake::setup how = {
            .input = c.input, .read_error = EIO, .fail_at = c.fail_at, .first_read_waits_for = c.reads_ahead ? 4U : 3U};
        const fake::result expected = fake::run(1, how, builder::scan_text_plain);
        // Left just past a Ctrl-Z, where a pipe's reads go on past it.
        const std::size_t ctrl_z = c.input.find('\x1a');
        const std::size_t final_offset = ctrl_z != std::string::npos ? ctrl_z + 1 : expected.final_offset;
        for (const builder::scanner& s : fake::running_scanners()) {
            const fake::result got = fake::run_in_segments(how, 4096, 3, s, 0, true, c.record_pages);
            EXPECT_TRUE(same_hash_file(got.output, expected.output)) << c.what << ", " << s.name;
            EXPECT_EQ(got.status, expected.status) << c.what << ", " << s.name;
            EXPECT_EQ(got.error, expected.error) << c.what << ", " << s.name;
            EXPECT_EQ(got.final_offset, final_offset) << c.what << ", " << s.name;
            if (c.reads_ahead) {
                EXPECT_GE(got.segments.read_ahead, 1U) << c.what << ", " << s.name;
            } else {
                EXPECT_EQ(got.segments.read_ahead, 0U) << c.what << ", " << s.name;
            }
        }
    }
}

// Records of every density, against slots of a few sizes: a slot just
// full, just over, a band that stays over for many segments, a stretch of
// thick records in thin text. Records that outgrow a slot go on into
// record pages, and with none free to the writer in parts, and the
// segments after them are smaller; every byte is read once, and the
// records stay in order.
TEST(Parallel, RecordsOfEveryDensityFitTheirSlotsOrGoOutInParts)
{
    std::string thin;  // cookies of a realistic length
    while (thin.size() < 400000) {
        thin += "A cookie of a realistic length, and a line more.\r\n%%\r\n";
    }
    std::string separators;  // a record of 8 bytes for every 4 bytes of text
    while (separators.size() < 400000) {
        separators += "%%\r\n";
    }
    std::string thick;
    while (thick.size() < 300000) {
        thick += "%%\r\n%%%\r\n";
    }
    // Segments of 40000: the edge at 440000 falls in the stretch.
    std::string split = thin + thick.substr(0, 60000) + thin;
    split.replace(440000 - 1, 3, "%\r%");
    enum parts { none, some };
    // Segments of 2048 bytes are 64 bytes at the smallest: 16 separators,
    // 128 bytes of records.
    const struct {
        const char* name;
        std::string input;
        std::size_t segment_size;
        std::size_t records_room;
        int write_pause_ms;
        parts expected;
    } cases[] = {
        {"every slot just full", separators, 2048, 128, 0, none},
        {"every slot one byte over, for many segments", separators, 2048, 127, 0, some},
        {"every slot over many times", separators, 2048, 20, 0, some},
        {"thick records from the start", thick + thin, 4096, 0, 0, none},
        {"a thick stretch in thin text", thin + thin + thick.substr(0, 30000) + thin, 40000, 2000, 0, some},
        {"a separator split by a CR across an edge in the stretch", split, 40000, 2000, 0, some},
        {"a Ctrl-Z in the stretch", thin + thick.substr(0, 50001) + "\x1a" + thin, 40000, 2000, 0, some},
        {"the stretch to a slow disk", thin + thin + thin + thick.substr(0, 60000) + thin, 40000, 2000, 5, some},
    };
    // Which segments outgrow their slot follows from the text alone; who
    // scans them does not: the workers go on into pages or hand them over
    // in parts, the writer spills those it takes. Workers alone with no
    // pages, every such segment is a part.
    const struct {
        unsigned workers;
        bool writer_takes;
        std::size_t pages;
    } crews[] = {{2, true, SIZE_MAX}, {7, true, SIZE_MAX}, {3, false, 0}, {4, false, 1}};
    for (const auto& c : cases) {
        const fake::result expected = plain(c.input);
        const std::size_t ctrl_z = c.input.find('\x1a');
        for (const auto& crew : crews) {
            for (const builder::scanner& s : fake::running_scanners()) {
                const fake::result got =
                    fake::run_in_segments({.input = c.input, .write_pause_ms = c.write_pause_ms}, c.segment_size,
                                          crew.workers, s, c.records_room, crew.writer_takes, crew.pages);
                const std::string how = std::string(c.name) + ", " + std::to_string(crew.workers) + " workers" +
                                        (crew.writer_takes ? "" : " alone") + ", " +
                                        (crew.pages == SIZE_MAX ? "all" : std::to_string(crew.pages)) + " pages, " +
                                        s.name;
                EXPECT_TRUE(same_hash_file(got.output, expected.output)) << how;
                EXPECT_EQ(got.status, 0) << how;
                EXPECT_EQ(got.final_offset, ctrl_z == std::string::npos ? c.input.size() : ctrl_z + 1) << how;
                const std::uint64_t outgrown = got.segments.parts + got.segments.spilled + got.segments.pages;
                EXPECT_EQ(outgrown > 0, c.expected == some)
                    << how << ": " << got.segments.parts << " parts, " << got.segments.spilled << " spilled, "
                    << got.segments.pages << " pages";
                if (!crew.writer_takes) {
                    EXPECT_EQ(got.segments.spilled, 0U) << how;
                }
                if (crew.pages == 0) {
                    EXPECT_EQ(got.segments.pages, 0U) << how;
                    EXPECT_EQ(got.segments.page_waits, 0U) << how;
                }
                if (crew.pages == 0 && !crew.writer_takes) {
                    EXPECT_EQ(got.segments.parts > 0, c.expected == some) << how;
                }
                // Read once: segments past a Ctrl-Z may be read, but no byte twice.
                if (ctrl_z == std::string::npos) {
                    EXPECT_EQ(got.positional_bytes, c.input.size()) << how;
                } else {
                    EXPECT_LE(got.positional_bytes, c.input.size()) << how;
                }
            }
        }
    }
}

// Text whose density changes, as a collection does from one-liners to long
// poems: stretches of lines without a separator and of percent signs, or
// of short one-line cookies, in turn, from a few segments long to more
// than a ring of them. At each turn to dense text the segments in flight
// were placed for the thin; their records go on into pages, wait for one,
// or go out in parts, and come out in order whatever the crew.
TEST(Parallel, TextWhoseDensityChangesComesOutInOrder)
{
    const auto changing = [](std::size_t size, std::size_t sparse, std::size_t dense, const char* cookie = "%") {
        std::string text;
        while (text.size() < size) {
            for (std::size_t at = 0; at < sparse; at += 30) {
                text += std::string(std::min<std::size_t>(28, sparse - at), 'x').append("\r\n").substr(0, sparse - at);
            }
            for (std::size_t at = 0; at < dense; at += std::strlen(cookie)) {
                text += std::string(cookie).substr(0, dense - at);
            }
        }
        return text;
    };
    const std::size_t segment_size = 4096;
    const std::size_t records_room = 1024;  // 256 bytes of percent signs fill it
    const std::size_t ring = builder::slots_per_worker * 3 * segment_size;
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"16 KiB each", changing(300000, 16384, 16384)},
        {"4 KiB thin, 60 KiB dense", changing(300000, 4096, 61440)},
        {"64 KiB thin, 8 KiB dense", changing(300000, 65536, 8192)},
        {"a ring each", changing(4 * ring, ring, ring)},
        {"an odd run across every turn", changing(200000, 5000, 3001)},
        // Records of nearly as many bytes as the text, and of half as many.
        {"16 KiB each, cookies of 4 letters", changing(300000, 16384, 16384, "xxxx\r\n%%\r\n")},
        {"a ring each, cookies of 12 letters", changing(4 * ring, ring, ring, "xxxxxxxxxxxx\r\n%%\r\n")},
    };
    const struct {
        const char* name;
        std::size_t pages;
        bool writer_takes;
        int write_pause_ms;
    } crews[] = {
        {"all pages", SIZE_MAX, false, 0},  // the writer's own segments would spill, not page
        {"one page to a slow disk", 1, false, 1},
        {"no pages", 0, false, 0},
    };
    std::uint64_t waits_with_one_page = 0;
    std::uint64_t parts_with_none = 0;
    for (const auto& c : cases) {
        const fake::result expected = plain(c.input);
        for (const auto& crew : crews) {
            // Which thread takes a turn of the text, sized for the density
            // before it, is the threads' timing: a busy machine may let
            // every turn fall to one sized for it. The run is made again, a
            // few times at the most, until records went on into a page.
            fake::result got;
            const std::string how = std::string(c.name) + ", " + crew.name;
            for (int attempt = 0; attempt < 8 && (attempt == 0 || (crew.pages != 0 && got.segments.pages == 0));
                 ++attempt) {
                got = fake::run_in_segments({.input = c.input, .write_pause_ms = crew.write_pause_ms}, segment_size, 3,
                                            fake::running_scanners()[0], records_room, crew.writer_takes, crew.pages);
                EXPECT_TRUE(same_hash_file(got.output, expected.output)) << how;
                EXPECT_EQ(got.status, 0) << how;
                EXPECT_EQ(got.final_offset, c.input.size()) << how;
                EXPECT_EQ(got.positional_bytes, c.input.size()) << how;
            }
            if (crew.pages != 0) {
                EXPECT_GT(got.segments.pages, 0U) << how << ": no records went on into a page";
            }
            waits_with_one_page += crew.pages == 1 ? got.segments.page_waits : 0;
            parts_with_none += crew.pages == 0 ? got.segments.parts : 0;
        }
    }
    // What the crews are for: a worker waited for the one page, and
    // without pages the records went out in parts.
    EXPECT_GT(waits_with_one_page, 0U);
    EXPECT_GT(parts_with_none, 0U);
}

// A run leaves its memory for the end of the process, where giving it back
// costs more, and the next run gives that back before it takes its own:
// runs one after another hold one run's memory, never two.
TEST(Parallel, ARunGivesBackWhatTheLastLeftBeforeItTakesItsOwn)
{
    std::string input;
    while (input.size() < 200000) {
        input += "A cookie of a line.\r\n%%\r\n";
    }
    const fake::result expected = plain(input);
    std::size_t held = 0;
    for (unsigned run = 0; run < 4; ++run) {
        const fake::result got = fake::run_in_segments({.input = input}, 4096, 1 + run % 3);
        EXPECT_TRUE(same_hash_file(got.output, expected.output)) << run;
        ASSERT_GT(got.segments.workers, 0U) << "the run did not take the pass over segments";
        if (run == 0) {
            held = fake::memory_blocks_held();
            EXPECT_GT(held, 0U) << "the run gave its memory back as it ended";
        } else {
            EXPECT_EQ(fake::memory_blocks_held(), held) << "run " << run << " kept the memory of the one before";
        }
    }
}

// The run as a machine of 12 processors or more has it: the most workers,
// a ring of their slots of the slots' own size, segments of 64 KiB and
// every page, on text whose density changes, round the ring many times.
TEST(Parallel, TheRingOfEveryCoreGoesRoundInOrder)
{
    std::string input;
    for (std::size_t stretch = 0; input.size() < (std::size_t{24} << 20); ++stretch) {
        const std::size_t size = (std::size_t{64} << 10) << (stretch % 5);  // 64 KiB to 1 MiB
        const std::size_t end = input.size() + size;
        while (input.size() < end) {
            input += stretch % 2 == 0 ? "A cookie of a line, and then another.\r\n%%\r\n" : "%%%%%%%%";
        }
    }
    const fake::result expected = plain(input);
    // Which thread takes each turn of the text is the threads' timing: on a
    // busy machine the writer, which spills, may take them all, and find
    // no segment done after the one it waited for. The run is made again,
    // a few times at the most, until records went into a page and the
    // writer wrote out segments done together.
    fake::result got;
    for (int attempt = 0;
         attempt < 4 && (attempt == 0 || got.segments.pages == 0 || got.segments.written_together == 0); ++attempt) {
        got = fake::run_in_segments({.input = input}, std::size_t{64} << 10, builder::most_workers);
        EXPECT_TRUE(same_hash_file(got.output, expected.output));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.final_offset, input.size());
    }
    EXPECT_EQ(got.segments.workers, builder::most_workers);
    EXPECT_EQ(got.segments.slots, builder::slots_per_worker * builder::most_workers);
    EXPECT_GT(got.segments.segments, 3 * got.segments.slots) << "the ring did not go round";
    EXPECT_GT(got.segments.pages, 0U) << "no records went on into a page";
    EXPECT_GT(got.segments.written_together, 0U) << "the writer never wrote out more than one segment at once";
}

// The writer's own segments that outgrow their slot go to its spill: with
// the workers' reads held until the writer has read, the writer takes a
// segment of the first ring, of 1 KiB (2 KiB of records), whatever the
// timing.
TEST(Parallel, WriterSpillsTheRecordsOfItsOwnSegments)
{
    std::string separators;
    while (separators.size() < 200000) {
        separators += "%%\r\n";
    }
    const std::string text = separators + "A cookie at the end.\r\n";
    const fake::result expected = plain(text);
    for (const std::size_t records_room : {std::size_t{20}, std::size_t{127}}) {
        for (const builder::scanner& s : fake::running_scanners()) {
            const fake::result got =
                fake::run_in_segments({.input = text, .writer_reads_first = true}, 32768, 3, s, records_room);
            const std::string how = "slots of " + std::to_string(records_room) + ", " + s.name;
            EXPECT_TRUE(same_hash_file(got.output, expected.output)) << how;
            EXPECT_EQ(got.status, 0) << how;
            EXPECT_EQ(got.final_offset, text.size()) << how;
            EXPECT_GT(got.segments.spilled, 0U) << how;
        }
    }
}

// A read that fails inside a segment the writer took itself, whose records
// have gone on into its spill: the records before the failure come out,
// then the failure, as from the plain pass failing there.
TEST(Parallel, ReadFailureInsideTheWritersSpill)
{
    std::string separators;
    while (separators.size() < 200000) {
        separators += "%%\r\n";
    }
    const std::string text = separators + "A cookie at the end.\r\n";
    for (const builder::scanner& s : fake::running_scanners()) {
        // The writer's first segment is of 1 KiB; the bad block half way.
        const fake::result got = fake::run_in_segments(
            {.input = text, .read_error = EIO, .writer_reads_first = true, .writer_fails_after = 512}, 32768, 3, s, 20);
        ASSERT_NE(got.writer_failed_at, static_cast<std::size_t>(-1)) << s.name << ": the writer read nothing";
        const fake::result expected =
            fake::run(1, {.input = text, .read_error = EIO, .fail_at = got.writer_failed_at}, builder::scan_text_plain);
        EXPECT_EQ(got.status, 2) << s.name;
        EXPECT_EQ(got.error, expected.error) << s.name;
        EXPECT_TRUE(same_hash_file(got.output, expected.output)) << s.name;
        EXPECT_EQ(got.final_offset, expected.final_offset) << s.name;
        EXPECT_GT(got.segments.spilled, 0U) << s.name << ": the writer's records did not spill";
    }
}

// The segments follow the density of the text: dense text in the smallest,
// thin text in the largest.
TEST(Parallel, SegmentsShrinkForDenseTextAndGrowBack)
{
    std::string thin;
    while (thin.size() < 600000) {
        thin += "A cookie of a realistic length, and a line more.\r\n%%\r\n";
    }
    std::string separators;
    while (separators.size() < 600000) {
        separators += "%%\r\n";
    }
    const std::size_t segment_size = 32768;
    const std::size_t records_room = 4096;
    const fake::result dense =
        fake::run_in_segments({.input = separators}, segment_size, 3, fake::running_scanners()[0], records_room);
    // 1024 bytes of text give 2048 of records, half a slot: every segment
    // is of the smallest size but the last, which is short.
    EXPECT_EQ(dense.segments.segments, (separators.size() + 1023) / 1024);
    EXPECT_EQ(dense.segments.smallest, dense.segments.segments - 1);
    const fake::result mixed =
        fake::run_in_segments({.input = separators + thin}, segment_size, 3, fake::running_scanners()[0], records_room);
    EXPECT_TRUE(same_hash_file(mixed.output, plain(separators + thin).output));
    // The thin text after it, 33 records of 8 bytes in each 1765 bytes, is
    // taken in segments of 8192, three quarters of a slot being 3072 bytes:
    // far fewer than the smallest would take.
    EXPECT_LT(mixed.segments.segments, dense.segments.segments + thin.size() / 4096);
}

// Thin stretches among dense text, each one segment of the smallest size
// long: a thread that takes one alone grows its next segment a doubling,
// no more, and sized for dense text again its records fit its slot. Grown
// to the largest at once, the next would take dense text in 32 segments'
// worth, into record pages.
TEST(Parallel, SegmentAfterAThinStretchGrowsADoublingAtMost)
{
    const std::size_t segment_size = 32768;  // the smallest 1024, placed in units of it
    const std::size_t records_room = 5000;   // 2048 bytes of dense text give 4096 bytes of records
    std::string text;
    while (text.size() < 400000) {
        text += text.size() % 16384 == 8192 ? std::string(1022, 'a') + "\r\n" : "%%\r\n";
    }
    const fake::result expected = plain(text);
    ASSERT_LE(expected.output.size(), 2 * text.size()) << "records denser than the slot's room was chosen for";
    for (const builder::scanner& s : fake::running_scanners()) {
        for (const unsigned workers : {2U, 5U}) {
            const std::string name = std::string(s.name) + ", " + std::to_string(workers) + " workers";
            const fake::result got = fake::run_in_segments({.input = text}, segment_size, workers, s, records_room);
            EXPECT_TRUE(same_hash_file(got.output, expected.output)) << name;
            // Fewer segments than the smallest size takes: some grew after
            // a thin stretch.
            EXPECT_LT(got.segments.segments, (text.size() + 1023) / 1024) << name << ": no segment grew";
            EXPECT_EQ(got.segments.pages, 0U) << name;
            EXPECT_EQ(got.segments.parts, 0U) << name;
            EXPECT_EQ(got.segments.spilled, 0U) << name;
        }
    }
}

// A file rewritten in place while it is read, the same size: every byte is
// read once, and the hash file indexes the bytes as they were read, in
// order, to the end of what was read last.
TEST(Parallel, FileRewrittenWhileItIsReadIsIndexedAsRead)
{
    std::string cookies;
    while (cookies.size() < 300000) {
        cookies += "cookie\r\n%%\r\n";
    }
    std::string rewritten = cookies;  // CR LF turned into x LF, and a Ctrl-Z
    for (std::size_t at = rewritten.find('\r'); at != std::string::npos; at = rewritten.find('\r', at)) {
        rewritten[at] = 'x';
    }
    std::string with_ctrl_z = rewritten;
    with_ctrl_z[200001] = '\x1a';
    for (const std::string* after : {&rewritten, &with_ctrl_z}) {
        for (const std::size_t reads : {std::size_t{3}, std::size_t{20}, std::size_t{60}}) {
            for (const unsigned workers : {2U, 6U}) {
                const fake::setup how = {
                    .input = cookies, .write_pause_ms = 2, .rewritten = *after, .rewrite_after = reads};
                const fake::result got = fake::run_in_segments(how, 4096, workers);
                const std::string name = std::to_string(reads) + " reads, " + std::to_string(workers) + " workers" +
                                         (after == &with_ctrl_z ? ", with a Ctrl-Z" : "");
                ASSERT_GT(got.positional_reads, reads) << name << ": the file was never rewritten while read";
                const fake::result as_read = plain(got.served);
                EXPECT_TRUE(same_hash_file(got.output, as_read.output)) << name;
                EXPECT_EQ(got.status, 0) << name;
                const std::size_t ctrl_z = got.served.find('\x1a');
                EXPECT_EQ(got.final_offset, ctrl_z == std::string::npos ? cookies.size() : ctrl_z + 1) << name;
                EXPECT_LE(got.positional_bytes, cookies.size()) << name;
                // Increasing offsets.
                std::uint64_t last = 0;
                for (std::size_t at = 8; at + 8 <= got.output.size(); at = got.output.find('\n', at) + 1) {
                    const std::uint64_t offset = std::stoull(got.output.substr(at, 16), nullptr, 16);
                    ASSERT_GT(offset, last) << name << ", record at byte " << at;
                    last = offset;
                }
            }
        }
    }
}

// A failure while records go out in parts or wait for a page: a read that
// fails inside a dense stretch, whose earlier records are all written, and
// a write that fails, which ends the run with the workers that wait
// released.
TEST(Parallel, FailuresWhileRecordsGoOutInParts)
{
    // Thin text, then dense: the segments at the turn are placed for the thin.
    std::string separators;
    while (separators.size() < 100000) {
        separators += "A cookie of a realistic length, and a line more.\r\n%%\r\n";
    }
    while (separators.size() < 300000) {
        separators += "%%\r\n";
    }
    const fake::setup read_failing = {.input = separators, .read_error = EIO, .fail_at = 150001};
    const fake::result expected = fake::run(1, read_failing, builder::scan_text_plain);
    ASSERT_EQ(expected.status, 2);
    for (const std::size_t pages : {std::size_t{0}, std::size_t{1}}) {
        const std::string how = std::to_string(pages) + " pages";
        const fake::result read =
            fake::run_in_segments(read_failing, 2048, 3, fake::running_scanners()[0], 128, false, pages);
        EXPECT_EQ(read.status, 2) << how;
        EXPECT_TRUE(same_hash_file(read.output, expected.output)) << how;
        EXPECT_EQ(read.error, expected.error) << how;
        EXPECT_GT(read.segments.parts + read.segments.pages, 0U) << how << ": no records outgrew a slot";
        const fake::result written = fake::run_in_segments({.input = separators, .write_error = ENOSPC}, 2048, 3,
                                                           fake::running_scanners()[0], 128, false, pages);
        EXPECT_EQ(written.status, 2) << how;
        EXPECT_EQ(written.error,
                  std::string("quipscan: cannot write standard output: ") + std::strerror(ENOSPC) + "\r\n")
            << how;
        EXPECT_EQ(written.output_writes.size(), 1U) << how << ": the run stops at the failed write";
        // The premise: records had outgrown a slot before the write failed.
        EXPECT_GT(written.segments.parts + written.segments.pages, 0U) << how << ": no records outgrew a slot";
    }
}

// Standard output's pieces go out on a thread of their own while the writer
// collects the next, and from the writer itself where no thread is left for
// them; the last, short one from the writer at the end. A write that fails
// part way ends the run there: the pieces before it are written whole, none
// after it is tried, and the run stops reading.
TEST(Parallel, StandardOutputWrittenOnAThreadOfItsOwn)
{
    std::string input;  // a record of 8 bytes for every 4 bytes of text: 16 pieces
    while (input.size() < (std::size_t{2} << 20)) {
        input += "%%\r\n";
    }
    const fake::result expected = plain(input);
    const std::size_t piece = textio::output_piece_size;
    ASSERT_GT(expected.output.size(), 12 * piece);
    const unsigned workers = 3;
    const struct {
        const char* name;
        fake::setup how;
        bool thread_writes;
    } cases[] = {
        {"a thread of its own", {.input = input}, true},
        {"a thread of its own, to a slow disk", {.input = input, .write_pause_ms = 3}, true},
        {"no thread left for it", {.input = input, .threads_that_start = workers}, false},
        {"the third write failing", {.input = input, .write_error = ENOSPC, .writes_before_error = 2}, true},
        {"the third write failing, no thread left for it",
         {.input = input, .write_error = ENOSPC, .writes_before_error = 2, .threads_that_start = workers},
         false},
    };
    for (const auto& c : cases) {
        const fake::result got = fake::run_in_segments(c.how, 4096, workers);
        if (c.how.write_error == 0) {
            EXPECT_EQ(got.status, 0) << c.name;
            EXPECT_EQ(got.output, expected.output) << c.name;
            EXPECT_EQ(got.error, "") << c.name;
            ASSERT_EQ(got.output_writes.size(), (expected.output.size() + piece - 1) / piece) << c.name;
            EXPECT_EQ(got.writes_by_writer, c.thread_writes ? 1 : got.output_writes.size()) << c.name;
            continue;
        }
        EXPECT_EQ(got.status, 2) << c.name;
        EXPECT_EQ(got.error, std::string("quipscan: cannot write standard output: ") + std::strerror(ENOSPC) + "\r\n")
            << c.name;
        EXPECT_EQ(got.output, expected.output.substr(0, 2 * piece)) << c.name;
        EXPECT_EQ(got.output_writes.size(), 3U) << c.name << ": the run stops at the failed write";
        EXPECT_EQ(got.writes_by_writer, c.thread_writes ? 0 : 3) << c.name;
        EXPECT_LT(got.positional_bytes, input.size() / 2) << c.name << ": the run stops reading";
    }
}

// What the system may do to a run: give fewer bytes than a read asks for,
// or start fewer threads than the run wants, or none.
TEST(Parallel, ShortReadsAndThreadsThatDoNotStart)
{
    std::string input;
    while (input.size() < 200000) {
        input += "A cookie,\r\n%%\r\n%%%\r\n";
    }
    const fake::result expected = plain(input);
    const std::size_t segment_size = 4096;
    const struct {
        const char* name;
        fake::setup how;
        bool in_segments;
    } cases[] = {
        {"reads of at most 1000 bytes", {.input = input, .positional_read_most = 1000}, true},
        {"reads of one byte", {.input = input, .positional_read_most = 1}, true},
        {"one thread of four started", {.input = input, .threads_that_start = 1}, true},
        {"no thread started", {.input = input, .threads_that_start = 0}, false},
    };
    for (const auto& c : cases) {
        const fake::result got = fake::run_in_segments(c.how, segment_size, 4);
        EXPECT_TRUE(same_hash_file(got.output, expected.output)) << c.name;
        EXPECT_EQ(got.status, 0) << c.name;
        EXPECT_EQ(got.final_offset, input.size()) << c.name;
        EXPECT_EQ(got.positional_reads > 0, c.in_segments) << c.name;
        EXPECT_EQ(got.readers_left_open, 0) << c.name << ": a thread did not end its reads at offsets";
        if (c.how.positional_read_most != static_cast<std::size_t>(-1)) {
            // The premise: the reads were short.
            EXPECT_GE(got.positional_reads, input.size() / c.how.positional_read_most) << c.name;
        }
    }
}

// The program takes the segments only for a large regular file, and then
// with as many workers as there are processors, up to a cap; standard
// output on a thread of its own only where a processor is left for that
// too, with the threads of other programs that run.
TEST(Parallel, ChosenForLargeRegularFilesOnly)
{
    std::string input;
    while (input.size() < (std::size_t{9} << 20)) {
        input += "A cookie of a realistic length, and a line more.\r\n%%\r\n";
    }
    const fake::result expected = plain(input);
    const unsigned most = builder::most_workers;
    const struct {
        const char* name;
        fake::setup how;
        bool in_segments;
        bool written_behind;
    } cases[] = {
        {"large file", {.input = input, .regular_file = true}, true, false},
        {"large file, two processors", {.input = input, .regular_file = true, .processors = 2}, true, false},
        {"large file, one processor", {.input = input, .regular_file = true, .processors = 1}, false, false},
        {"large file, a processor for every worker, the writer and one more",
         {.input = input, .regular_file = true, .processors = most + 2},
         true,
         true},
        {"large file, a processor for every worker and the writer",
         {.input = input, .regular_file = true, .processors = most + 1},
         true,
         false},
        {"large file, four processors more, two of them running others' threads",
         {.input = input, .regular_file = true, .processors = most + 4, .others_running = 2},
         true,
         true},
        {"large file, four processors more, three of them running others' threads",
         {.input = input, .regular_file = true, .processors = most + 4, .others_running = 3},
         true,
         false},
        {"large file to a terminal", {.input = input, .terminal = true, .regular_file = true}, false, false},
        {"large pipe", {.input = input}, false, false},
        {"small file", {.input = input.substr(0, 100000), .regular_file = true}, false, false},
    };
    for (const auto& c : cases) {
        const fake::result got = fake::run(1, c.how, builder::scan_text);
        EXPECT_EQ(got.positional_reads > 0, c.in_segments) << c.name;
        if (c.in_segments) {
            // The premise: more than one piece to write.
            ASSERT_GT(got.output_writes.size(), 1U) << c.name;
            EXPECT_EQ(got.writes_by_writer < got.output_writes.size(), c.written_behind) << c.name;
        }
        EXPECT_TRUE(same_hash_file(got.output,
                                   c.how.input.size() == input.size() ? expected.output : plain(c.how.input).output))
            << c.name;
    }
}

}  // namespace
