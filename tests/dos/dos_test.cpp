// QUIPSCAN.COM under DOSBox, against the plain pass on this machine.
//
// Every case is one line of a batch file, run by RUNCASE.COM, which puts the
// case's files onto the handles, starts quipscan and notes how it ended and
// where standard input's file pointer was left. The whole table goes through
// one start of DOSBox, which takes a good part of a second; each test then
// checks its case against the same run of the plain pass here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cookie_cases.h"
#include "tests/e2e/run_program.h"
#include "tests/files.h"

namespace {

namespace fs = std::filesystem;
using tests::read_file;
using tests::write_file;

struct dos_case {
    std::string what;
    std::string flags;  // RUNCASE's: which files go onto which handles
    std::string tail;   // quipscan's command tail, as typed after the flags
    std::string input;
    // When the run fails: DOS's words for the failure, where the host's
    // message has its system's.
    std::string dos_text;
    std::string hash_file;  // when the case's table gives it: the hash file it must give
    // When the failure is DOS's alone: the whole of standard error, after
    // which the status is 2 and nothing is read or written.
    std::string dos_only_error;
    // When the case runs under another version of DOS (DOSBox's VER SET),
    // from the batch: that version, and the whole of standard output.
    std::string dos_version = {};
    std::string dos_only_output = {};
    // When the input's text lies past 2 GiB in a sparse file, standard
    // input's file pointer put there by RUNCASE's g: where it lies, and
    // where the pointer must be left; the table gives the hash file.
    std::uint64_t input_at = 0;
    std::uint64_t offset_left = 0;
    // When DOS fails a call as no host's system can (carry set, no error
    // code), behind RUNCASE's careless int 21h: the status, and the whole
    // of standard error; the table gives standard output as hash_file.
    int given_status = -1;
    std::string given_error = {};
    // When RUNCASE runs under another version of DOS (DOSBox's VER SET).
    std::string runcase_version = {};
};

std::string many_cookies(int count)
{
    return tests::many_cookies(count).cookies;
}

// Text of percent signs, line ends, lone CRs and letters, with a Ctrl-Z
// only where the caller puts one.
std::string random_text(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    const char alphabet[] = "%%%%\r\n\r\nabcdefgh \xff";
    std::string text(size, ' ');
    for (char& c : text) {
        c = alphabet[random() % (sizeof alphabet - 1)];
    }
    return text;
}

std::vector<dos_case> make_cases()
{
    std::vector<dos_case> cases;
    cases.push_back({"the worked example", "ioe", "", read_file(fs::path(QUIPSCAN_FIXTURES) / "worked-example.txt")});
    cases.push_back({"the example cookie file", "ioe", "", read_file(QUIPSCAN_EXAMPLE)});
    for (const tests::edge_case& c : tests::edge_cases()) {
        cases.push_back({c.name, "ioe", "", c.cookies, "", c.hash_file});
    }
    for (const char* tail : {" x", " /?", " -h", " cookiefile hashfile", "\tx"}) {
        cases.push_back({std::string("the argument \"") + tail + "\"", "ioe", tail, "%%\r\n"});
    }
    cases.push_back({"blanks alone, no argument", "ioe", " \t  ", "%%\r\n"});
    cases.push_back({"a hash file of many pieces", "ioe", "", many_cookies(5000)});
    cases.push_back({"records past 16 MiB", "ioe", "", std::string(0x1000000, 'a') + "%%\r\nb\r\n%%\r\n"});
    cases.push_back({"records to the character device NUL", "ine", "", many_cookies(300)});
    for (unsigned seed = 1; seed <= 3; ++seed) {
        cases.push_back({"random text " + std::to_string(seed), "ioe", "", random_text(40000 * seed, seed)});
    }
    const std::string before_ctrl_z = "one\r\n%%\r\ntwo\r\n";
    cases.push_back({"a Ctrl-Z in the first block", "ioe", "", before_ctrl_z + "\x1a" + "%%\r\n%%\r\n"});
    for (const std::size_t at : {16383U, 16384U, 16385U, 40000U}) {
        cases.push_back(
            {"a Ctrl-Z at " + std::to_string(at), "ioe", "", random_text(at, at) + "\x1a" + random_text(20000, 7)});
    }
    // The scanner goes through 16 KiB at a time of each 32 KiB block: a
    // line end, a pending percent sign and CRs between a pair, each across
    // those edges.
    for (const std::size_t edge : {std::size_t{16384}, std::size_t{32768}}) {
        const std::string before(edge - 1, 'x');
        cases.push_back({"a CR LF across the edge at " + std::to_string(edge), "ioe", "",
                         before + "\r\n%%\r\n" + many_cookies(10)});
        cases.push_back({"a pair with CRs between across the edge at " + std::to_string(edge), "ioe", "",
                         before.substr(1) + "%\r\r%\r\n" + many_cookies(10)});
        cases.push_back({"a percent sign pending across the edge at " + std::to_string(edge), "ioe", "",
                         before + "%%%\r\nx%\r" + many_cookies(10)});
        cases.push_back({"a lone CR last before the edge at " + std::to_string(edge), "ioe", "",
                         before + "\rx%%\r\n" + many_cookies(10)});
    }
    cases.push_back({"standard output closed", "iec", "", many_cookies(10), "the handle is not open"});
    cases.push_back({"standard output read-only", "ire", "", many_cookies(10), "access denied"});
    cases.push_back({"standard output read-only, a large input", "ire", "", many_cookies(5000), "access denied"});
    cases.push_back({"standard input closed", "zoe", "", "", "the handle is not open"});
    std::string separators;
    for (int i = 0; i < 45000; ++i) {
        separators += "%%\r\n";  // a hash file twice the size of the disk below
    }
    cases.push_back({"standard output on a full disk", "ife", "", separators, "the disk is full"});
    cases.push_back({"too little memory", "ioem", "", many_cookies(10), "", "", "quipscan: not enough memory\r\n"});
    cases.push_back({"an 8086, 8088 or 80286, as the processor test says", "ioex", "", many_cookies(10), "", "",
                     "quipscan: needs an 80386 or later\r\n"});
    // Past 2 GiB, a Ctrl-Z with text after it: the file pointer left just
    // past it, by a move back from where the reading left it.
    const std::string far_text = "one\r\n%%\r\ntwo\r\n\x1a%%\r\nafter";
    cases.push_back({.what = "a Ctrl-Z past 2 GiB",
                     .flags = "igoe",
                     .input = far_text,
                     .hash_file = tests::record(0) + tests::record(9),
                     .input_at = (std::uint64_t{1} << 31) + 1000,
                     .offset_left = (std::uint64_t{1} << 31) + 1000 + far_text.find('\x1a') + 1});
    cases.push_back({.what = "DOS 1, which has no handles",
                     .flags = "ioe",
                     .input = many_cookies(10),
                     .dos_version = "1 0",
                     .dos_only_output = "quipscan: needs DOS 2.0 or later\r\n"});
    // A launcher's 46h: the cookie file's one open on both handles, found
    // in the job file table, which DOS 2 keeps in the PSP itself.
    cases.push_back({"standard output a duplicate of standard input", "de", "", many_cookies(20000), "", "",
                     "quipscan: cannot write standard output: it is the cookie file being read\r\n"});
    cases.push_back({.what = "standard output a duplicate of standard input, on DOS 2.11",
                     .flags = "de",
                     .input = many_cookies(2000),
                     .dos_only_error = "quipscan: cannot write standard output: it is the cookie file being read\r\n",
                     .runcase_version = "2 11"});
    // A serial port with nothing behind it (DOSBox's AUX) fails the write.
    cases.push_back({.what = "standard output the device AUX, which fails",
                     .flags = "iae",
                     .input = many_cookies(10),
                     .given_status = 2,
                     .given_error = "quipscan: cannot write standard output: the device failed\r\n"});
    // DOSBox's NUL gives bytes for ever; DOS's none.
    cases.push_back({"standard input the device NUL", "uoe", "", ""});
    // Behind a resident program that hooks int 21h carelessly.
    cases.push_back({"the direction flag set after every call", "ioeD", "", read_file(QUIPSCAN_EXAMPLE)});
    cases.push_back({"the direction flag set after every call, a large input with a Ctrl-Z", "ioeD", "",
                     many_cookies(5000) + "\x1a" + "%%\r\n"});
    cases.push_back({.what = "every write failing with carry set and code 0",
                     .flags = "ioeW",
                     .input = many_cookies(10),
                     .given_status = 2,
                     .given_error = ""});  // the message is a write too
    cases.push_back({.what = "every read failing with carry set and code 0",
                     .flags = "ioeR",
                     .input = many_cookies(10),
                     .hash_file = tests::record(0),
                     .given_status = 2,
                     .given_error = "quipscan: cannot read standard input: DOS failed it without an error code\r\n"});
    // Behind one that fails the device information: the cookie file open on
    // both handles is refused all the same.
    for (const char* flags : {"deI", "deJ"}) {
        cases.push_back(
            {.what = std::string("standard output a duplicate of standard input, 4400h failing (") + flags + ")",
             .flags = flags,
             .input = many_cookies(2000),
             .dos_only_error = "quipscan: cannot write standard output: it is the cookie file being read\r\n"});
    }
    // A Ctrl-Z with text after it, and the file pointer that cannot be put
    // back just past it: the records, then the failure.
    const std::string before_the_end = "one\r\n%%\r\ntwo\r\n%%\r\n";
    for (const char* flags : {"ioeP", "ioeI"}) {
        cases.push_back(
            {.what = std::string("a Ctrl-Z, the file pointer not to be put back (") + flags + ")",
             .flags = flags,
             .input = before_the_end + "\x1a" + many_cookies(3000),
             .hash_file = tests::record(0) + tests::record(9) + tests::record(0x12),
             .given_status = 2,
             .given_error = "quipscan: cannot move standard input's file pointer: the handle is not open\r\n"});
    }
    // The plain loop's main returns its status, which the start-up ends with.
    cases.push_back({.what = "the plain loop, whose main returns",
                     .flags = "ioep",
                     .input = tests::many_cookies(3000).cookies,
                     .hash_file = tests::many_cookies(3000).hash_file,
                     .given_status = 0,
                     .given_error = ""});
    // A Ctrl-Z 4 bytes before 4 GiB, text past it: the pointer reads
    // modulo 2^32 there, and the move back is right all the same.
    std::string near_four_gib = "one\r\n%%\r\ntwo\r\n";
    near_four_gib += std::string(60 - near_four_gib.size(), 'x') + "\x1a%%\r\nafter the end";
    cases.push_back({.what = "a Ctrl-Z 4 bytes before 4 GiB",
                     .flags = "ihoe",
                     .input = near_four_gib,
                     .hash_file = tests::record(0) + tests::record(9),
                     .input_at = (std::uint64_t{1} << 32) - 64,
                     .offset_left = (std::uint64_t{1} << 32) - 64 + 61});
    return cases;
}

const std::vector<dos_case>& cases()
{
    static const std::vector<dos_case> table = make_cases();
    return table;
}

std::string name_of(std::size_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "Q%03zu", index);
    return name;
}

// An empty 160 KiB floppy disk, FAT12: one boot sector, two FATs of one
// sector, a root directory of four, then 313 clusters of one sector.
std::string small_floppy()
{
    std::string disk(320 * 512, '\0');
    auto put16 = [&](std::size_t at, unsigned value) {
        disk[at] = static_cast<char>(value & 0xff);
        disk[at + 1] = static_cast<char>(value >> 8);
    };
    disk.replace(0, 11, "\xeb\x3c\x90QUIPSCAN", 11);
    put16(11, 512);     // bytes per sector
    disk[13] = 1;       // sectors per cluster
    put16(14, 1);       // reserved sectors
    disk[16] = 2;       // FATs
    put16(17, 64);      // root directory entries
    put16(19, 320);     // sectors
    disk[21] = '\xfe';  // media: single-sided, eight sectors a track
    put16(22, 1);       // sectors per FAT
    put16(24, 8);       // sectors per track
    put16(26, 1);       // heads
    put16(510, 0xaa55);
    for (const std::size_t fat : {512U, 1024U}) {
        disk.replace(fat, 3, "\xfe\xff\xff", 3);
    }
    return disk;
}

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

class UnderDosbox : public testing::TestWithParam<std::size_t> {
protected:
    // Once for the whole table: one start of DOSBox.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/quipscan-dos-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        fs::copy_file(environment("QUIPSCAN_DOS_PROGRAM"), folder / "QUIPSCAN.COM");
        fs::copy_file(environment("QUIPSCAN_DOS_RUNNER"), folder / "RUNCASE.COM");
        fs::copy_file(environment("QUIPSCAN_DOS_NO386"), folder / "NO386.COM");
        fs::copy_file(environment("QUIPSCAN_DOS_PLAIN"), folder / "PLAIN.COM");
        write_file(folder / "SMALL.IMG", small_floppy());
        std::string batch = "IMGMOUNT D SMALL.IMG -t floppy\r\n";
        for (std::size_t i = 0; i < cases().size(); ++i) {
            const dos_case& c = cases()[i];
            if (c.input_at == 0) {
                write_file(folder / (name_of(i) + ".IN"), c.input);
            } else {
                const fs::path path = folder / (name_of(i) + ".IN");
                write_file(path, "");
                fs::resize_file(path, c.input_at);  // a hole, which takes no room
                std::ofstream(path, std::ios::binary | std::ios::app) << c.input;
            }
            if (c.flags.find('r') != std::string::npos) {
                write_file(folder / (name_of(i) + ".OUT"), "");
            }
            if (!c.runcase_version.empty()) {
                batch += "VER SET " + c.runcase_version + "\r\nRUNCASE " + name_of(i) + " " + c.flags + c.tail +
                         "\r\nVER SET 5 0\r\n";
            } else if (c.dos_version.empty()) {
                batch += "RUNCASE " + name_of(i) + " " + c.flags + c.tail + "\r\n";
            } else {
                // Straight from the batch: RUNCASE itself needs a DOS with
                // handles. DOSBox's own version is 5.0.
                batch += "VER SET " + c.dos_version + "\r\nQUIPSCAN <" + name_of(i) + ".IN >" + name_of(i) +
                         ".OUT\r\nVER SET 5 0\r\n";
            }
        }
        batch += "EXIT\r\n";
        write_file(folder / "RUN.BAT", batch);
        const std::string command = "cd " + folder.string() + " && HOME=" + folder.string() +
                                    " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 900 " +
                                    environment("QUIPSCAN_DOSBOX") + " -conf " + environment("QUIPSCAN_DOSBOX_CONF") +
                                    " -c 'MOUNT C .' -c 'C:' -c 'RUN.BAT' -exit >dosbox.log 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_EQ(status, 0) << "DOSBox: " << read_file(folder / "dosbox.log");
    }

    static void TearDownTestSuite()
    {
        if (!testing::Test::HasFailure()) {
            fs::remove_all(folder);
        }
    }

    static fs::path folder;
};

fs::path UnderDosbox::folder;

// The host's run of the plain pass over the same input, on the same handles.
struct host_run {
    e2e::outcome outcome;
    std::string output;  // what standard output's file holds afterwards
    off_t offset = 0;    // where standard input's file offset was left
};

host_run run_here(const dos_case& c, const fs::path& folder)
{
    std::vector<std::string> arguments;
    std::istringstream words(c.tail);
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    const fs::path input = folder / "host.in";
    const fs::path output = folder / "host.out";
    write_file(input, c.input);
    write_file(output, "");
    e2e::invocation how{.arguments = arguments};
    int input_descriptor = -1;
    int output_descriptor = -1;
    if (c.flags.find('z') != std::string::npos) {
        how.close_input = true;
    } else {
        input_descriptor = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        how.input_descriptor = input_descriptor;
    }
    if (c.flags.find('c') != std::string::npos) {
        how.close_output = true;
    } else if (c.flags.find('r') != std::string::npos) {
        output_descriptor = open(output.c_str(), O_RDONLY | O_CLOEXEC);
        how.output_descriptor = output_descriptor;
    } else if (c.flags.find('n') != std::string::npos) {
        how.output_path = "/dev/null";
    } else if (c.flags.find('f') != std::string::npos) {
        how.output_path = "/dev/full";
    } else {
        how.output_path = output;
    }
    host_run run;
    run.outcome = e2e::run(how);
    run.output = read_file(output);
    if (input_descriptor >= 0) {
        run.offset = lseek(input_descriptor, 0, SEEK_CUR);
        close(input_descriptor);
    }
    if (output_descriptor >= 0) {
        close(output_descriptor);
    }
    return run;
}

TEST_P(UnderDosbox, SameBytesAndStatusAsThePlainPass)
{
    const dos_case& c = cases()[GetParam()];
    const std::string name = name_of(GetParam());
    SCOPED_TRACE(name + ": " + c.what);

    if (!c.dos_version.empty()) {
        EXPECT_EQ(read_file(folder / (name + ".OUT")), c.dos_only_output);
        return;
    }
    // "TYPE CODE OFFSET": a normal end, its status, standard input's offset.
    std::istringstream ending(read_file(folder / (name + ".RES")));
    int type = -1;
    int status = -1;
    long long offset = -1;
    ASSERT_TRUE(ending >> type >> status >> offset) << "RUNCASE left no result";
    EXPECT_EQ(type, 0);
    const std::string output = read_file(folder / (name + ".OUT"));
    const std::string error = read_file(folder / (name + ".ERR"));
    if (c.input_at != 0) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, c.hash_file);
        EXPECT_EQ(error, "");
        EXPECT_EQ(static_cast<std::uint64_t>(offset), c.offset_left) << "standard input's file pointer";
        return;
    }
    if (c.given_status >= 0) {
        EXPECT_EQ(status, c.given_status);
        EXPECT_EQ(output, c.hash_file);
        EXPECT_EQ(error, c.given_error);
        return;
    }
    if (!c.dos_only_error.empty()) {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(error, c.dos_only_error);
        EXPECT_EQ(output, "");
        EXPECT_EQ(offset, 0) << "standard input was read";
        EXPECT_TRUE(read_file(folder / (name + ".IN")) == c.input) << "the cookie file was written to";
        return;
    }

    const host_run expected = run_here(c, folder);
    EXPECT_EQ(status, expected.outcome.status);
    EXPECT_EQ(output, expected.output);
    if (!c.hash_file.empty()) {
        EXPECT_EQ(expected.output, c.hash_file) << "the table's own hash file";
    }
    if (c.dos_text.empty()) {
        EXPECT_EQ(offset, expected.offset) << "standard input's file pointer";
        EXPECT_EQ(error, expected.outcome.error);
    } else {
        // The message's own words, then DOS's text where the host has its
        // own. Where a failure stops the reading depends on the block size.
        const std::string& host = expected.outcome.error;
        const std::size_t words = host.rfind(": ");
        ASSERT_NE(words, std::string::npos) << host;
        EXPECT_EQ(error, host.substr(0, words + 2) + c.dos_text + "\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnderDosbox, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return name_of(info.param); });

}  // namespace
