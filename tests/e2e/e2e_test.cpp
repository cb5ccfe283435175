// The program as users run it: real pipes, files, devices and a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/cookie_cases.h"
#include "tests/e2e/run_program.h"
#include "tests/files.h"

namespace {

namespace fs = std::filesystem;

const std::string usage_text = "Cookies file index maker\r\nusage: quipscan   <cookiefile    >hashfile\r\n";

using tests::read_file;
using tests::record;
using tests::write_file;

bool write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quipscan-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(EndToEnd, WorkedExampleFromFileToFile)
{
    const fs::path fixtures = QUIPSCAN_FIXTURES;
    const e2e::outcome r =
        e2e::run({.input_path = fixtures / "worked-example.txt", .output_path = folder / "hashfile"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(read_file(folder / "hashfile"), read_file(fixtures / "worked-example.hash"));
    EXPECT_EQ(read_file(folder / "hashfile").size(), 24U);
}

TEST_F(EndToEnd, AnyArgumentBringsTheUsageAndReadsNothing)
{
    write_file(folder / "cookies", "%%\r\n");
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"x"}, {"-h"}, {"--help"}, {""}, {"<cookiefile", ">hashfile"}}) {
        const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        const e2e::outcome r = e2e::run({.arguments = arguments, .input_descriptor = input});
        EXPECT_EQ(r.status, 1) << arguments[0];
        EXPECT_EQ(r.error, usage_text) << arguments[0];
        EXPECT_EQ(r.error.size(), 70U);
        EXPECT_EQ(r.output, "") << arguments[0];
        EXPECT_EQ(lseek(input, 0, SEEK_CUR), 0) << "standard input was read";
        close(input);
    }
}

TEST_F(EndToEnd, EdgeCases)
{
    for (const tests::edge_case& c : tests::edge_cases()) {
        const e2e::outcome r = e2e::run({.input = c.cookies});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.output, c.hash_file) << c.name;
        EXPECT_EQ(r.error, "") << c.name;
    }
}

TEST_F(EndToEnd, LargeHashFileComesOutWhole)
{
    // 5000 records: far more than any one buffer of output.
    const auto [cookies, expected] = tests::many_cookies(5000);
    write_file(folder / "cookies", cookies);
    const e2e::outcome to_file = e2e::run({.input_path = folder / "cookies", .output_path = folder / "hashfile"});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(read_file(folder / "hashfile"), expected);
    const e2e::outcome to_pipe = e2e::run({.input = cookies});
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.output, expected);
}

TEST_F(EndToEnd, RecordsPastSixteenMebibytesHaveSevenDigits)
{
    const std::string cookies = std::string(0x1000000, 'a') + "%%\r\nb\r\n%%\r\n";
    write_file(folder / "cookies", cookies);
    const std::string expected = "000000\r\n1000004\r\n100000b\r\n";
    const e2e::outcome from_file = e2e::run({.input_path = folder / "cookies"});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.output, expected);
    const e2e::outcome from_pipe = e2e::run({.input = cookies});
    EXPECT_EQ(from_pipe.output, expected);
}

TEST_F(EndToEnd, PipeWrittenInSmallPieces)
{
    const std::string cookies = "first\r\n%%\r\nsecond\r\n%%\r\nthird %%% with a CR %\r%\r\n";
    const std::string expected = record(0) + record(11) + record(23) + record(33) + record(47);
    const e2e::outcome r = e2e::run({.feed = [&](int fd) {
        for (std::size_t i = 0; i < cookies.size(); i += 3) {
            write_all(fd, cookies.data() + i, std::min<std::size_t>(3, cookies.size() - i));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, expected);
}

TEST_F(EndToEnd, CtrlZEndsTheCookieFile)
{
    const std::string text = "one\r\n%%\r\ntwo\r\n";
    const e2e::outcome cut = e2e::run({.input = text});
    const e2e::outcome with_ctrl_z = e2e::run({.input = text + "\x1a" + "%%\r\n%%\r\n"});
    EXPECT_EQ(with_ctrl_z.status, 0);
    EXPECT_EQ(with_ctrl_z.output, cut.output);
    EXPECT_EQ(cut.output, record(0) + record(9));
}

// A message is the program's words, then the system's text for the error,
// then CR LF. Under a launcher the program is one for another system, whose
// texts are its own: there any one-line text will do.
void expect_message(const std::string& error, const std::string& words, const char* system_text)
{
    ASSERT_GT(error.size(), words.size() + 2) << error;
    EXPECT_EQ(error.substr(0, words.size()), words);
    EXPECT_EQ(error.substr(error.size() - 2), "\r\n");
    const std::string text = error.substr(words.size(), error.size() - words.size() - 2);
    if (e2e::launched()) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    } else {
        EXPECT_EQ(text, system_text);
    }
}

TEST_F(EndToEnd, FullDeviceIsReported)
{
    const e2e::outcome r = e2e::run({.input = "a\r\n%%\r\n", .output_path = "/dev/full"});
    EXPECT_EQ(r.status, 2);
    expect_message(r.error, "quipscan: cannot write standard output: ", "No space left on device");
}

TEST_F(EndToEnd, ClosedStandardOutputIsReported)
{
    const e2e::outcome r = e2e::run({.input = "a\r\n%%\r\n", .close_output = true});
    EXPECT_EQ(r.status, 2);
    expect_message(r.error, "quipscan: cannot write standard output: ", "Bad file descriptor");
}

TEST_F(EndToEnd, FolderAsStandardInputIsReported)
{
    const e2e::outcome r = e2e::run({.input_path = folder.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "000000\r\n");
    expect_message(r.error, "quipscan: cannot read standard input: ", "Is a directory");
}

TEST_F(EndToEnd, TerminalGetsEachRecordAtOnce)
{
    int terminal = -1;
    int device = -1;
    if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0) {
        // A build chroot without /dev/pts has no terminal to give.
        GTEST_SKIP() << "no terminal can be opened here: " << std::strerror(errno);
    }
    termios raw{};
    tcgetattr(device, &raw);
    cfmakeraw(&raw);  // the terminal itself must not add CRs of its own
    tcsetattr(device, TCSANOW, &raw);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);

    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    std::string seen;
    std::thread program([&] {
        const e2e::outcome r = e2e::run({.input_descriptor = input[0], .output_descriptor = device});
        EXPECT_EQ(r.status, 0);
    });
    const auto read_until = [&](std::size_t size) {
        char buffer[256];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waited on with a limit: a program that never starts, or never
        // writes, fails the test instead of holding it up for ever.
        for (auto now = std::chrono::steady_clock::now(); seen.size() < size && now < deadline;
             now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            pollfd ready = {terminal, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) {
                continue;
            }
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n > 0) {
                seen.append(buffer, static_cast<std::size_t>(n));
            }
        }
    };
    read_until(8);
    EXPECT_EQ(seen, "000000\r\n") << "the first record comes before any input";
    ASSERT_TRUE(write_all(input[1], "cookie\r\n%%\r\n", 12));
    read_until(16);
    EXPECT_EQ(seen, "000000\r\n00000c\r\n") << "each record comes while the input is still open";
    close(input[1]);
    program.join();
    close(input[0]);
    close(terminal);
    close(device);
}

TEST_F(EndToEnd, ExampleRecordsPointPastSeparatorLines)
{
    const std::string cookies = read_file(QUIPSCAN_EXAMPLE);
    ASSERT_GT(cookies.size(), 100U);
    const e2e::outcome r = e2e::run({.input = cookies});
    ASSERT_EQ(r.status, 0);
    std::istringstream records(r.output);
    std::size_t count = 0;
    for (std::string line; std::getline(records, line); ++count) {
        ASSERT_EQ(line.back(), '\r');
        const std::uint64_t offset = std::stoull(line, nullptr, 16);
        if (count == 0) {
            EXPECT_EQ(offset, 0U);
        } else {
            ASSERT_GE(offset, 4U);
            ASSERT_LE(offset, cookies.size());
            EXPECT_EQ(cookies.substr(offset - 4, 4), "%%\r\n") << "record " << count;
        }
    }
    std::size_t separators = 0;
    for (std::size_t at = cookies.find("\r\n%%\r\n"); at != std::string::npos;
         at = cookies.find("\r\n%%\r\n", at + 1)) {
        ++separators;
    }
    EXPECT_GE(separators, 10U);
    EXPECT_EQ(count, separators + 1);
}

TEST_F(EndToEnd, OffsetsPastFourGibibytesThroughAPipe)
{
    // 2^32 zero bytes, ordinary characters, between two separators.
    const e2e::outcome r = e2e::run({.feed = [](int fd) {
        if (!write_all(fd, "%%\r\n", 4)) {
            return;
        }
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 4096; ++i) {
            if (!write_all(fd, zeros.data(), zeros.size())) {
                return;
            }
        }
        write_all(fd, "%%\r\nlast\r\n%%", 12);
    }});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, "000000\r\n000004\r\n100000008\r\n100000012\r\n");
}

// A cookie file of size bytes made to break a scan cut at every multiple of
// 128 KiB, or of any power of two from 4 KiB: at each such boundary stands
// a separator, a run of percent signs, of CRs or both, with the boundary at
// each place inside it in turn; realistic lines fill the rest.
std::string boundary_cookies(std::size_t size)
{
    const std::string pieces[] = {"%%\r\n",     "%\r%\r\n",   "%%%\r\n",   "%%%%",
                                  "%\r\r\r\r%", "\r\r\r\r\n", "%\n%%\r\n", "a%%%%%\r\n"};
    std::string text;
    text.reserve(size);
    for (std::size_t k = 1; text.size() < size; ++k) {
        const std::string& piece = pieces[k % std::size(pieces)];
        const std::size_t boundary = k * 4096;
        const std::size_t place = (k / std::size(pieces)) % (piece.size() + 1);
        while (text.size() + 40 < boundary - place) {
            text += "a cookie line of some length\r\n";
            if (text.size() % 7 == 0) {
                text += "%%\r\n";
            }
        }
        text.append(boundary - place - text.size(), 'z');
        text += piece;
    }
    text.resize(size);
    return text;
}

// The capacity of a pipe of capacity before once quipscan has enlarged it:
// 1 MiB, or as much as the system lets anyone, and never less than before.
long enlarged_pipe_capacity(long before)
{
    std::ifstream limit("/proc/sys/fs/pipe-max-size");
    long allowed = 0;
    limit >> allowed;
    const long wanted = allowed > 0 && allowed < (1L << 20) ? allowed : (1L << 20);
    return std::max(wanted, before);
}

// A pipe on standard input or output is enlarged as far as the system lets
// anyone, up to 1 MiB (four pieces of the hash file), and carries the same
// bytes as a file: standard input read in reads as large, whether it comes
// in small and slow writes or in big ones.
TEST_F(EndToEnd, PipesAreEnlargedAndCarryWhatFilesDo)
{
    const struct {
        const char* name;
        std::size_t size;
        bool on_input;  // else on standard output
    } cases[] = {
        {"standard input, written a few bytes at a time, then in big writes", std::size_t{6} << 20, true},
        {"standard output", std::size_t{12} << 20, false},
    };
    for (const auto& c : cases) {
        const std::string cookies = boundary_cookies(c.size);
        write_file(folder / "cookies", cookies);
        const e2e::outcome from_file = e2e::run({.input_path = folder / "cookies"});
        ASSERT_EQ(from_file.status, 0) << c.name;
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        const int capacity_before = fcntl(pipe_ends[0], F_GETPIPE_SZ);
        std::string piped;
        e2e::outcome through_pipe;
        if (c.on_input) {
            std::thread writer([&] {
                std::size_t done = 0;
                for (; done < 3000; done += 7) {
                    write_all(pipe_ends[1], cookies.data() + done, 7);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                write_all(pipe_ends[1], cookies.data() + done, cookies.size() - done);
                close(pipe_ends[1]);
            });
            through_pipe = e2e::run({.input_descriptor = pipe_ends[0]});
            writer.join();
            piped = through_pipe.output;
        } else {
            std::thread reader([&] {
                char bytes[65536];
                for (ssize_t got; (got = read(pipe_ends[0], bytes, sizeof bytes)) > 0;) {
                    piped.append(bytes, static_cast<std::size_t>(got));
                }
            });
            through_pipe = e2e::run({.input_path = folder / "cookies", .output_descriptor = pipe_ends[1]});
            close(pipe_ends[1]);
            reader.join();
        }
        const int capacity_after = fcntl(pipe_ends[0], F_GETPIPE_SZ);
        close(pipe_ends[0]);
        EXPECT_EQ(through_pipe.status, 0) << c.name;
        EXPECT_EQ(through_pipe.error, "") << c.name;
        EXPECT_TRUE(piped == from_file.output) << c.name;
        if (!e2e::launched()) {
            EXPECT_EQ(capacity_after, enlarged_pipe_capacity(capacity_before)) << c.name;
        }
    }
}

// Files large enough for the scan in segments against the same bytes
// through a pipe, which are scanned as a stream; and on one processor, where
// the file itself is read as a stream.
TEST_F(EndToEnd, LargeFileInSegmentsMatchesTheStream)
{
    for (const std::size_t size : {std::size_t{12} << 20, (std::size_t{20} << 20) + 77}) {
        const std::string cookies = boundary_cookies(size);
        write_file(folder / "cookies", cookies);
        const e2e::outcome from_pipe = e2e::run({.input = cookies});
        ASSERT_EQ(from_pipe.status, 0);
        for (const bool one_processor : {false, true}) {
            const e2e::outcome from_file = e2e::run(
                {.input_path = folder / "cookies", .output_path = folder / "hashfile", .one_processor = one_processor});
            ASSERT_EQ(from_file.status, 0);
            ASSERT_EQ(from_file.error, "");
            const std::string hash_file = read_file(folder / "hashfile");
            ASSERT_GT(hash_file.size(), 8U * 50000) << "too few separators to tell";
            ASSERT_TRUE(hash_file == from_pipe.output)
                << "the hash files of " << size << " bytes differ" << (one_processor ? ", on one processor" : "");
        }
    }
}

// The program's own memory, where the test can tell it: not under an
// emulator, whose is the one measured, nor with the sanitizers' shadow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// This process's resident memory now, in KiB (0 where it cannot be read).
long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    if (!(statm >> size >> resident)) {
        return 0;
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Text whose density changes, where every slot and record page fills at
// the turns to dense text: on every core the peak stays within 8 MiB, the
// C library's pages with it.
TEST_F(EndToEnd, PeakMemoryOnTextWhoseDensityChanges)
{
    if (e2e::launched() || sanitized) {
        GTEST_SKIP() << "the memory measured would be the emulator's or the sanitizers' as well";
    }
    // A long stretch of thin text first gives the records after it 7 digits.
    const struct {
        std::size_t lead;
        std::size_t thin;
        std::size_t dense;
    } patterns[] = {
        {0, 64 << 10, 64 << 10}, {0, 512 << 10, 512 << 10}, {0, 128 << 10, 64 << 10}, {72 << 20, 1 << 20, 256 << 10}};
    for (const auto& p : patterns) {
        {
            std::string text;
            while (text.size() < p.lead) {
                text += std::string(28, 'x') + "\r\n";
            }
            while (text.size() < p.lead + (std::size_t{40} << 20)) {
                for (std::size_t at = 0; at < p.thin; at += 30) {
                    text += std::string(28, 'x') + "\r\n";
                }
                text.append(p.dense, '%');
            }
            write_file(folder / "cookies", text);
        }
        // The child's peak counts what it held before it ran the program: a
        // copy of this process, small again once the text is given back.
        const long before = resident_kib();
        ASSERT_GT(before, 0) << "this process's resident memory cannot be read";
        ASSERT_LT(before, 8192)
            << "this process holds more than the bound, so its copy before the program would be measured";
        const e2e::outcome got = e2e::run({.input_path = folder / "cookies", .output_path = folder / "hashfile"});
        ASSERT_EQ(got.status, 0);
        EXPECT_GT(fs::file_size(folder / "hashfile"), (fs::file_size(folder / "cookies") - p.lead) / 2)
            << "the dense stretches gave too few records to tell";
        EXPECT_LE(got.peak_kib, 8192) << p.lead << " bytes thin, then " << p.thin << " bytes thin, " << p.dense
                                      << " dense";
        EXPECT_GT(got.peak_kib, 0);
    }
}

// A sparse file of 4 GiB of zeros, ordinary characters, with a separator
// across the segment boundary at 4 GiB: offsets past 32 bits, in segments.
// Then, on one processor, a stream from just before 4 GiB: reads from file
// offsets past 32 bits.
TEST_F(EndToEnd, SparseFilePastFourGibibytesInSegments)
{
    const fs::path path = folder / "cookies";
    write_file(path, "%%\r\n");
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const char tail[] = "%%\r\nlast\r\n%%";
    const off_t at = (off_t{1} << 32) - 1;
    ASSERT_EQ(pwrite(file, tail, sizeof tail - 1, at), static_cast<ssize_t>(sizeof tail - 1));
    close(file);
    const e2e::outcome r = e2e::run({.input_path = path, .output_path = folder / "hashfile"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(read_file(folder / "hashfile"), "000000\r\n000004\r\n100000003\r\n10000000d\r\n");

    // Past 4 GiB, 2 MiB with a separator; then a separator at 4 GiB +
    // 6 MiB. Read from 2 MiB before 4 GiB. The same 2 MiB 4 GiB lower, with
    // its separator elsewhere, is what a read would bring whose offset lost
    // its high bits.
    const off_t four_gib = off_t{1} << 32;
    const off_t mebibyte = off_t{1} << 20;
    std::string block(std::size_t{2} << 20, '\0');
    block.replace(1000, 4, "%%\r\n");
    const int more = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(more, 0);
    ASSERT_EQ(pwrite(more, block.data(), block.size(), four_gib + 2 * mebibyte), static_cast<ssize_t>(block.size()));
    std::string lower(block.size(), '\0');
    lower.replace(3000, 4, "%%\r\n");
    // Written anew, not into the small pages the hole was read into.
    posix_fadvise(more, 2 * mebibyte, 2 * mebibyte, POSIX_FADV_DONTNEED);
    ASSERT_EQ(pwrite(more, lower.data(), lower.size(), 2 * mebibyte), static_cast<ssize_t>(lower.size()));
    ASSERT_EQ(pwrite(more, "%%\r\n", 4, four_gib + 6 * mebibyte), 4);
    close(more);
    const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ASSERT_EQ(lseek(input, four_gib - 2 * mebibyte, SEEK_SET), four_gib - 2 * mebibyte);
    const e2e::outcome late =
        e2e::run({.input_descriptor = input, .output_path = folder / "hashfile-late", .one_processor = true});
    close(input);
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.error, "");
    const std::uint64_t mib = std::uint64_t{1} << 20;
    EXPECT_EQ(read_file(folder / "hashfile-late"),
              record(0) + record(2 * mib + 3) + record(2 * mib + 13) + record(4 * mib + 1004) + record(8 * mib + 4));
}

// The program run on the file at path with its output into a pipe that is
// read only once it is full, when the program can write no more of its
// records: then change is made to the file while the program is held up.
// Held up is seen, not assumed: the pipe is full at its capacity read
// after the program's first write, and so after the program enlarged it
// (before that write), with the program still running. The input must give
// records many times that capacity.
struct held_run {
    e2e::outcome outcome;
    std::string output;
    bool changed_while_held = false;
    int input = -1;  // standard input, left open for its offset to be read
};

held_run run_held_on_output(const fs::path& path, const std::function<bool()>& change, bool one_processor = false)
{
    held_run run;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return run;
    }
    run.input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::thread reader([&, fd = ends[0]] {
        for (int tries = 0; tries < 10000; ++tries) {
            int pending = 0;
            const bool written = ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
            if (written && pending >= fcntl(fd, F_GETPIPE_SZ)) {
                run.changed_while_held = change();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
    });
    run.outcome =
        e2e::run({.input_descriptor = run.input, .output_descriptor = ends[1], .one_processor = one_processor});
    close(ends[1]);
    reader.join();
    close(ends[0]);
    return run;
}

// One-line cookies of letters letters: a record of 8 or 9 bytes for every
// letters + 6 bytes of text, so that short ones fill the output pipe many
// times over.
std::string short_cookies(std::size_t size, std::size_t letters = 4)
{
    const std::string cookie = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, letters) + "\r\n%%\r\n";
    std::string cookies;
    while (cookies.size() < size) {
        cookies += cookie;
    }
    return cookies;
}

TEST_F(EndToEnd, FileAppendedToWhileItIsRead)
{
    const std::string cookies = short_cookies(std::size_t{12} << 20) + "%";
    const std::string appended = "%\r\nappended\r\n%%\r\nlast";
    const fs::path path = folder / "cookies";
    write_file(path, cookies);
    const held_run r = run_held_on_output(path, [&] {
        std::ofstream(path, std::ios::binary | std::ios::app) << appended;
        return true;
    });
    close(r.input);
    ASSERT_TRUE(r.changed_while_held) << "the program was never held up on its output";
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_EQ(r.outcome.error, "");
    const e2e::outcome whole = e2e::run({.input = cookies + appended});
    EXPECT_TRUE(r.output == whole.output) << r.output.size() << " bytes of " << whole.output.size();
}

// A file rewritten in place while the program is held up, the same size,
// CR LF turned into x LF: the records index the bytes as they were read,
// so their offsets increase, and standard input is left at the end of the
// file, on every core and on one. Cookies of 24 letters give 7.5 MB of
// records, records of 30 % of the text.
TEST_F(EndToEnd, FileRewrittenWhileItIsReadIsIndexedInOrder)
{
    const std::string cookies = short_cookies(std::size_t{24} << 20, 24);
    std::string rewritten = cookies;
    for (std::size_t at = rewritten.find('\r'); at != std::string::npos; at = rewritten.find('\r', at)) {
        rewritten[at] = 'x';
    }
    const std::string hash_before = e2e::run({.input = cookies}).output;
    const std::size_t last_line = hash_before.rfind('\n', hash_before.size() - 2) + 1;
    const std::uint64_t last_before = std::stoull(hash_before.substr(last_line, 16), nullptr, 16);
    const fs::path path = folder / "cookies";
    for (const bool one_processor : {false, true}) {
        write_file(path, cookies);
        const held_run r = run_held_on_output(
            path,
            [&] {
                const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                const bool written = file >= 0 && pwrite(file, rewritten.data(), rewritten.size(), 0) ==
                                                      static_cast<ssize_t>(rewritten.size());
                return close(file) == 0 && written;
            },
            one_processor);
        const off_t left_at = lseek(r.input, 0, SEEK_CUR);
        close(r.input);
        const std::string how = one_processor ? "one processor" : "every processor";
        ASSERT_TRUE(r.changed_while_held) << how << ": the program was never held up on its output";
        EXPECT_EQ(r.outcome.status, 0) << how;
        EXPECT_EQ(r.outcome.error, "") << how;
        EXPECT_EQ(left_at, static_cast<off_t>(cookies.size())) << how;
        std::uint64_t last = 0;
        std::size_t records = 0;
        for (std::size_t at = 8; at < r.output.size(); at = r.output.find('\n', at) + 1, ++records) {
            const std::uint64_t offset = std::stoull(r.output.substr(at, 16), nullptr, 16);
            ASSERT_GT(offset, last) << how << ", record " << records;
            last = offset;
        }
        // A record for each separator, of either text: the rewriting keeps them.
        EXPECT_EQ(records, cookies.size() / 30) << how;
        // The premise: bytes were read after the rewrite. Its x are kept
        // where CRs were dropped, so its records stand further on.
        EXPECT_GT(last, last_before) << how << ": no byte of the rewritten file was read";
    }
}

// A regular file read as a stream, cut short or appended to while the
// program is held up on its output, ends at the end of the data it finds: a
// file too small for the workers, and a large one on one processor.
TEST_F(EndToEnd, FileCutShortOrAppendedToWhileReadAsAStream)
{
    const struct {
        const char* name;
        std::size_t size;
        bool one_processor;
    } files[] = {{"small file", std::size_t{6} << 20, false},
                 {"large file, one processor", std::size_t{12} << 20, true}};
    // Past what can be read before the output pipe is full, whenever the
    // change comes: the records are twice as long as their text, and the
    // program makes the pipe hold a megabyte at most.
    const std::size_t cut = (std::size_t{1} << 20) + 3;
    const std::string appended = "%\r\nappended\r\n%%\r\nlast";
    const fs::path path = folder / "cookies";
    for (const auto& file : files) {
        std::string cookies;
        while (cookies.size() < file.size) {
            cookies += "%%\r\n%\r%%%\r\n";  // dense: the program soon waits on its output
        }
        for (const bool cutting : {true, false}) {
            write_file(path, cookies);
            const held_run r = run_held_on_output(
                path,
                [&] {
                    if (cutting) {
                        return truncate(path.c_str(), static_cast<off_t>(cut)) == 0;
                    }
                    std::ofstream(path, std::ios::binary | std::ios::app) << appended;
                    return true;
                },
                file.one_processor);
            close(r.input);
            const std::string how = std::string(file.name) + (cutting ? ", cut" : ", appended");
            ASSERT_TRUE(r.changed_while_held) << how << ": the program was never held up on its output";
            EXPECT_EQ(r.outcome.status, 0) << how;
            EXPECT_EQ(r.outcome.error, "") << how;
            const e2e::outcome whole = e2e::run({.input = cutting ? cookies.substr(0, cut) : cookies + appended});
            EXPECT_TRUE(r.output == whole.output)
                << how << ": " << r.output.size() << " bytes of " << whole.output.size();
        }
    }
}

// The text ends at the first Ctrl-Z, and standard input is left just past
// it, for whatever reads it next, in a large file and a small one alike.
TEST_F(EndToEnd, CtrlZLeavesTheFileOffsetJustPastIt)
{
    for (const std::size_t ctrl_z :
         {std::size_t{100}, (std::size_t{10} << 20) + 131072 * 3 + 5, std::size_t{131072} * 70}) {
        std::string cookies = boundary_cookies(std::size_t{14} << 20);
        cookies[ctrl_z] = '\x1a';
        cookies[ctrl_z + 1000] = '\x1a';
        write_file(folder / "cookies", cookies);
        const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        const e2e::outcome r = e2e::run({.input_descriptor = input, .output_path = folder / "hashfile"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lseek(input, 0, SEEK_CUR), static_cast<off_t>(ctrl_z + 1)) << "Ctrl-Z at " << ctrl_z;
        close(input);
        const e2e::outcome cut = e2e::run({.input = cookies.substr(0, ctrl_z)});
        EXPECT_TRUE(read_file(folder / "hashfile") == cut.output) << "Ctrl-Z at " << ctrl_z;
    }
}

// A file already read in part is indexed from where its offset stands, as
// a stream would be, and left at its end.
TEST_F(EndToEnd, FileIsReadFromItsOffset)
{
    const std::string cookies = boundary_cookies(std::size_t{12} << 20);
    write_file(folder / "cookies", cookies);
    for (const std::size_t offset : {std::size_t{3}, std::size_t{131072} * 5 + 1}) {
        const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        ASSERT_EQ(lseek(input, static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
        const e2e::outcome r = e2e::run({.input_descriptor = input, .output_path = folder / "hashfile"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lseek(input, 0, SEEK_CUR), static_cast<off_t>(cookies.size()));
        close(input);
        const e2e::outcome rest = e2e::run({.input = cookies.substr(offset)});
        EXPECT_TRUE(read_file(folder / "hashfile") == rest.output) << "from offset " << offset;
    }
}

// A descriptor left non-blocking by whoever ran the program is waited on
// where a blocking one would be: the output and the status are the same.
// Each piece is written only once the program waits for it, in a poll on
// the empty pipe: seen, not assumed.
TEST_F(EndToEnd, NonBlockingStandardInputWithALateWriter)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    std::thread writer;
    int waits_seen = 0;
    const e2e::outcome r = e2e::run({.input_descriptor = ends[0], .started = [&](pid_t program) {
                                         writer = std::thread([&waits_seen, program, fd = ends[1]] {
                                             for (const char* piece : {"cookie\r\n%%", "\r\nlast\r\n"}) {
                                                 waits_seen += e2e::waits_on_a_descriptor(program);
                                                 write_all(fd, piece, std::strlen(piece));
                                             }
                                             close(fd);
                                         });
                                     }});
    writer.join();
    EXPECT_EQ(waits_seen, 2) << "the program did not wait for each piece";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, record(0) + record(12));
    EXPECT_NE(fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0) << "the descriptor's mode is left as it was";
    close(ends[0]);
    if (!e2e::descriptor_waits_told()) {
        GTEST_SKIP() << "the output is right, but this host cannot tell a wait for a descriptor from other calls";
    }
}

TEST_F(EndToEnd, NonBlockingStandardOutputWithASlowReader)
{
    std::string cookies;
    std::string expected = record(0);
    for (int i = 0; i < 300000; ++i) {
        cookies += "a cookie\r\n%%\r\n";
        expected += record(cookies.size());
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // More than the pipe holds once the program has enlarged it.
    ASSERT_GT(static_cast<long>(expected.size()), 2 * enlarged_pipe_capacity(fcntl(ends[0], F_GETPIPE_SZ)));
    ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    std::thread reader;
    bool wait_seen = false;
    // The pipe is read only once the program waits on it, full: seen, not assumed.
    const e2e::outcome r = e2e::run({.input = cookies, .output_descriptor = ends[1], .started = [&](pid_t program) {
                                         reader = std::thread([&got, &wait_seen, program, fd = ends[0]] {
                                             wait_seen = e2e::waits_on_a_descriptor(program);
                                             char buffer[4096];
                                             for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                                                 got.append(buffer, static_cast<std::size_t>(n));
                                                 std::this_thread::sleep_for(std::chrono::microseconds(200));
                                             }
                                         });
                                     }});
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(wait_seen) << "the program did not wait on the full pipe";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
    if (!e2e::descriptor_waits_told()) {
        GTEST_SKIP() << "the output is right, but this host cannot tell a wait for a descriptor from other calls";
    }
}

// A cookie file that is also standard output, appended to, written from
// before its end or from its very end, would be overwritten while it is
// read, or read with its own records after it: refused before anything is
// read or written, the file left as it was.
TEST_F(EndToEnd, CookieFileAsItsOwnOutputIsRefused)
{
    const std::string cookies = boundary_cookies(std::size_t{3} << 20);
    const struct {
        const char* name;
        int input_flags;
        int output_flags;  // -1: standard output is standard input's descriptor
        bool at_end;       // standard output's offset moved to the file's end first
    } cases[] = {
        {"<>cookies >&0", O_RDWR, -1, false},
        {"<cookies >>cookies", O_RDONLY, O_WRONLY | O_APPEND, false},
        {"<cookies 1<>cookies", O_RDONLY, O_RDWR, false},
        {"<cookies 1<>cookies, set at its end", O_RDONLY, O_RDWR, true},
    };
    for (const auto& c : cases) {
        write_file(folder / "cookies", cookies);
        const int input = open((folder / "cookies").c_str(), c.input_flags | O_CLOEXEC);
        ASSERT_GE(input, 0);
        const int output = c.output_flags < 0 ? input : open((folder / "cookies").c_str(), c.output_flags | O_CLOEXEC);
        ASSERT_GE(output, 0);
        if (c.at_end) {
            ASSERT_EQ(lseek(output, 0, SEEK_END), static_cast<off_t>(cookies.size()));
        }
        const e2e::outcome r = e2e::run({.input_descriptor = input, .output_descriptor = output});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.error, "quipscan: cannot write standard output: it is the cookie file being read\r\n") << c.name;
        EXPECT_EQ(lseek(input, 0, SEEK_CUR), 0) << c.name << ": standard input was read";
        EXPECT_TRUE(read_file(folder / "cookies") == cookies) << c.name << ": the cookie file changed";
        if (output != input) {
            close(output);
        }
        close(input);
    }
}

// Past 4 GiB too, on every system: the file's size and identity are
// read with offsets of 64 bits (a sparse file of 4 GiB and 4 bytes).
TEST_F(EndToEnd, CookieFilePastFourGibibytesAsItsOwnOutputIsRefused)
{
    const fs::path path = folder / "cookies";
    write_file(path, "%%\r\n");
    const std::uintmax_t size = (std::uintmax_t{1} << 32) + 4;
    fs::resize_file(path, size);
    const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    const int output = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(output, 0);
    const e2e::outcome r = e2e::run({.input_descriptor = input, .output_descriptor = output});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error, "quipscan: cannot write standard output: it is the cookie file being read\r\n");
    EXPECT_EQ(lseek(input, 0, SEEK_CUR), 0) << "standard input was read";
    EXPECT_EQ(fs::file_size(path), size) << "the cookie file changed";
    close(output);
    close(input);
}

// A file opened for direct I/O is read from its file offset, wherever that
// is, as a stream and in segments, and the offset left where any other
// read leaves it: direct reads take only whole blocks from a block's start.
TEST_F(EndToEnd, FileOpenedForDirectInputIsRead)
{
    for (const std::size_t size : {std::size_t{100000}, std::size_t{16} << 20}) {
        const std::string cookies = boundary_cookies(size);
        write_file(folder / "cookies", cookies);
        for (const off_t offset : {off_t{0}, off_t{1}, off_t{4096}, off_t{5000}, off_t{65537}}) {
            const int direct_input = open((folder / "cookies").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (direct_input < 0) {
                GTEST_SKIP() << "no direct I/O on " << folder;
            }
            const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(input, 0);
            ASSERT_EQ(lseek(direct_input, offset, SEEK_SET), offset);
            ASSERT_EQ(lseek(input, offset, SEEK_SET), offset);
            const e2e::outcome direct = e2e::run({.input_descriptor = direct_input});
            const e2e::outcome buffered = e2e::run({.input_descriptor = input});
            const std::string how = std::to_string(size) + " bytes from " + std::to_string(offset);
            EXPECT_EQ(direct.status, 0) << how;
            EXPECT_EQ(direct.error, "") << how;
            EXPECT_TRUE(direct.output == buffered.output) << how;
            EXPECT_GT(buffered.output.size(), size / 1000) << how;
            EXPECT_EQ(lseek(direct_input, 0, SEEK_CUR), lseek(input, 0, SEEK_CUR)) << how;
            close(direct_input);
            close(input);
        }
    }
}

// A hash file written to a file opened for direct I/O comes out whole,
// from any offset, though it seldom ends on a whole block. On Windows a
// handle cannot be made to buffer again: the write it refuses is reported.
TEST_F(EndToEnd, OutputOpenedForDirectIoIsWrittenWhole)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{100000}, std::size_t{16} << 20}) {
        const std::string cookies = boundary_cookies(size);
        write_file(folder / "cookies", cookies);
        const std::string hash_file = e2e::run({.input = cookies}).output;
        for (const off_t offset : {off_t{0}, off_t{4096}, off_t{5000}}) {
            const std::string before(static_cast<std::size_t>(offset), 'x');
            write_file(folder / "hash", before);
            const int output = open((folder / "hash").c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
            if (output < 0) {
                GTEST_SKIP() << "no direct I/O on " << folder;
            }
            ASSERT_EQ(lseek(output, offset, SEEK_SET), offset);
            const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(input, 0);
            const e2e::outcome direct = e2e::run({.input_descriptor = input, .output_descriptor = output});
            close(input);
            close(output);
            const std::string how = std::to_string(size) + " bytes to offset " + std::to_string(offset);
            if (e2e::under_wine()) {
                EXPECT_EQ(direct.status, 2) << how;
                expect_message(direct.error, "quipscan: cannot write standard output: ", "");
                // Whole aligned pieces may have gone out before the last.
                const std::string written = read_file(folder / "hash");
                const std::string whole = before + hash_file;
                EXPECT_TRUE(written.size() < whole.size() && whole.starts_with(written)) << how;
                continue;
            }
            EXPECT_EQ(direct.status, 0) << how;
            EXPECT_EQ(direct.error, "") << how;
            EXPECT_TRUE(read_file(folder / "hash") == before + hash_file) << how;
        }
    }
}

// A disk holding a cookie file, as a loop device where this machine lets
// the test make one: written from its start, it would be overwritten.
TEST_F(EndToEnd, BlockDeviceAsItsOwnOutputIsRefused)
{
    if (e2e::launched()) {
        GTEST_SKIP() << "the block device is this machine's, not the launched system's";
    }
    std::string cookies;
    while (cookies.size() < (std::size_t{1} << 20)) {
        cookies += "%%\r\n";  // dense: records written over it would be read back
    }
    write_file(folder / "disk", cookies);
    const std::string attach = "losetup --find --show " + (folder / "disk").string() + " 2>/dev/null";
    FILE* const losetup = popen(attach.c_str(), "r");
    ASSERT_NE(losetup, nullptr);
    char name[256] = {};
    const bool attached = std::fgets(name, sizeof name, losetup) != nullptr;
    const int losetup_status = pclose(losetup);
    if (!attached || losetup_status != 0) {
        GTEST_SKIP() << "no loop device can be made here";
    }
    std::string device = name;
    device.erase(device.find_last_not_of('\n') + 1);
    const int input = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = open(device.c_str(), O_RDWR | O_CLOEXEC);
    e2e::outcome r;
    if (input >= 0 && output >= 0) {
        r = e2e::run({.input_descriptor = input, .output_descriptor = output});
    }
    const off_t read_to = input >= 0 ? lseek(input, 0, SEEK_CUR) : -1;
    close(input);
    close(output);
    EXPECT_EQ(std::system(("losetup --detach " + device).c_str()), 0);
    ASSERT_GE(input, 0) << device;
    ASSERT_GE(output, 0) << device;
    EXPECT_EQ(r.status, 2) << device;
    EXPECT_EQ(r.error, "quipscan: cannot write standard output: it is the cookie file being read\r\n");
    EXPECT_EQ(read_to, 0) << "standard input was read";
    EXPECT_TRUE(read_file(folder / "disk") == cookies) << "the disk was written";
}

// <cookies >cookies: the shell has emptied the file before the program
// starts, and the hash file of an empty cookie file is right.
TEST_F(EndToEnd, CookieFileEmptiedAsOutputGivesTheEmptyIndex)
{
    write_file(folder / "cookies", "a\r\n%%\r\nb\r\n");
    const int input = open((folder / "cookies").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    const int output = open((folder / "cookies").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(output, 0);
    const e2e::outcome r = e2e::run({.input_descriptor = input, .output_descriptor = output});
    close(output);
    close(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(read_file(folder / "cookies"), record(0));
}

// The program's own stack frames are small: it runs under a stack limit of
// 24 KiB, from a pipe and from a file large enough for the workers.
TEST_F(EndToEnd, RunsUnderASmallStackLimit)
{
    if (e2e::launched()) {
        GTEST_SKIP() << "the launcher itself needs more stack";
    }
    const std::string cookies = boundary_cookies(std::size_t{12} << 20);
    write_file(folder / "cookies", cookies);
    const e2e::outcome from_pipe = e2e::run({.input = cookies, .stack_limit = 24 * 1024});
    const e2e::outcome from_file =
        e2e::run({.input_path = folder / "cookies", .output_path = folder / "hashfile", .stack_limit = 24 * 1024});
    const e2e::outcome unlimited = e2e::run({.input = cookies});
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.error, "");
    ASSERT_GT(unlimited.output.size(), 8U * 50000);
    EXPECT_TRUE(from_pipe.output == unlimited.output);
    EXPECT_TRUE(read_file(folder / "hashfile") == unlimited.output);
}

}  // namespace
