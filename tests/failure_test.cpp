// Failures to read and to write, each through every way a run can go: as
// a stream with each scanner, and in segments with few and many workers.
// The run reports the first failure after the records it made, and stops.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/rule/state.h"
#include "tests/cookie_cases.h"
#include "tests/fake_system.h"

namespace {

struct runner {
    std::string name;
    std::function<fake::result(const fake::setup&)> run;
    std::size_t read_size;  // the most that one read of a stream takes
};

std::vector<runner> runners()
{
    std::vector<runner> all;
    for (const auto& [name, pass] : fake::stream_passes()) {
        all.push_back({"stream, " + name, [pass = pass](const fake::setup& how) { return fake::run(1, how, pass); },
                       std::size_t{128} * 1024});
    }
    for (const unsigned workers : {2U, 8U}) {
        all.push_back({"segments, " + std::to_string(workers) + " workers",
                       [workers](const fake::setup& how) { return fake::run_in_segments(how, 4096, workers); }, 4096});
    }
    // What the program chooses for a regular file on one processor.
    all.push_back({"a regular file on one core",
                   [](fake::setup how) {
                       how.regular_file = true;
                       how.processors = 1;
                       return fake::run(1, how, builder::scan_text);
                   },
                   std::size_t{128} * 1024});
    return all;
}

TEST(Failure, ReportedAfterTheRecordsAndStopsTheRun)
{
    const std::string short_text = "ab\r\n%%\r\n%";
    const std::string long_text = tests::many_cookies(100000).cookies;
    const std::string read_message =
        std::string("quipscan: cannot read standard input: ") + std::strerror(EIO) + "\r\n";
    const std::string write_message = "quipscan: cannot write standard output: ";
    // Part way through a file larger than the pass over segments takes.
    std::string large_text;
    while (large_text.size() < (std::size_t{9} << 20)) {
        large_text += long_text;
    }
    const std::size_t part_way = (std::size_t{5} << 20) + 3;
    const fake::setup failing_part_way = {.input = large_text, .read_error = EIO, .fail_at = part_way};
    const std::string before_failure = fake::run(1, failing_part_way, builder::scan_text_plain).output;
    ASSERT_GT(before_failure.size(), std::size_t{8} * 100000) << "too few records before the failure to tell";
    const struct {
        const char* name;
        fake::setup how;
        std::string error;
        std::string output;  // for a read failure: the records before it
    } cases[] = {
        {"a read failing at the end of the data",
         {.input = short_text, .read_error = EIO, .fail_at = short_text.size()},
         read_message,
         tests::record(0) + tests::record(8)},
        {"a read failing part way", failing_part_way, read_message, before_failure},
        // Large enough that the piece gathered while a thread of its own
        // writes the one before, a busy machine's 1 MiB of text, is a
        // small part of it.
        {"every write failing, from the first piece on",
         {.input = large_text, .write_error = ENOSPC},
         write_message + std::strerror(ENOSPC) + "\r\n",
         ""},
        {"closing standard output failing, every write taken",
         {.input = short_text, .close_error = EIO},
         write_message + std::strerror(EIO) + "\r\n",
         tests::record(0) + tests::record(8)},
        {"the last and only piece failing",
         {.input = "%%\r\n", .write_error = EPIPE},
         write_message + std::strerror(EPIPE) + "\r\n",
         ""},
        {"a Ctrl-Z, the file offset not to be put back past it",
         {.input = short_text + "\x1a" + long_text, .regular_file = true, .seek_error = EIO},
         std::string("quipscan: cannot move standard input's file pointer: ") + std::strerror(EIO) + "\r\n",
         tests::record(0) + tests::record(8)},
    };
    for (const auto& c : cases) {
        for (const runner& way : runners()) {
            const fake::result r = way.run(c.how);
            EXPECT_EQ(r.status, 2) << c.name << ", " << way.name;
            EXPECT_EQ(r.error, c.error) << c.name << ", " << way.name;
            if (c.how.write_error == 0) {
                EXPECT_EQ(r.output, c.output) << c.name << ", " << way.name;
                continue;
            }
            EXPECT_EQ(r.output_writes.size(), 1U)
                << c.name << ", " << way.name << ": the run stops at the failed write";
            // At most what the reads asked for: a stream's reads, and the
            // bytes the positional reads served.
            if (c.how.input.size() / way.read_size > 10) {
                EXPECT_LT(r.reads * way.read_size + r.positional_bytes, c.how.input.size() / 2)
                    << c.name << ", " << way.name << ": the run stops reading";
            }
        }
    }
}

}  // namespace

namespace {

// Standard output is closed at the end of a whole run, where a file system
// may report a write that failed; not after the usage, when nothing was
// written to it, nor after a failure already reported.
TEST(Failure, StandardOutputClosedAfterAWholeRunOnly)
{
    const struct {
        const char* name;
        int argument_count;
        fake::setup how;
        bool closed;
    } cases[] = {
        {"a whole run", 1, {.input = "a\r\n%%\r\n"}, true},
        {"the usage", 2, {.input = "a\r\n%%\r\n"}, false},
        {"a read failure", 1, {.input = "a\r\n%%\r\n", .read_error = EIO, .fail_at = 3}, false},
        {"a write failure", 1, {.input = "a\r\n%%\r\n", .write_error = ENOSPC}, false},
    };
    for (const auto& c : cases) {
        const fake::result r = fake::run(c.argument_count, c.how);
        EXPECT_EQ(r.output_closed, c.closed) << c.name;
    }
}

}  // namespace
