// The CPU quota of a process's control groups, read from fake trees of
// /proc/self/cgroup and /sys/fs/cgroup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cgroup_quota.h"

namespace {

namespace fs = std::filesystem;

// Builds small folder trees under /tmp that stand in for the root of a file system, and checks how
// many processors platform::cgroup_processors reports for each. A table of tree_case rows drives
// the first test: a row's files are written below a fresh root, the root is handed to the
// function, and the answer is compared with the row's number. The second test builds its tree by
// hand, since a row can describe regular files but not a FIFO or a folder in a file's place. Both
// remove their tree at the end.
struct tree_case {
    const char* name;
    // Paths must not begin with a slash: root / path would then drop the root and name the real
    // file system.
    std::vector<std::pair<std::string, std::string>> files;  // path below the root, text
    // 0 stands for no quota found; a real quota gives at least 1, so 1000 of 100000 is expected as
    // 1.
    unsigned processors;
};

TEST(CgroupQuota, EveryLevelUpToTheRootOfTheMount)
{
    const unsigned most = std::numeric_limits<unsigned>::max();
    // The expected number is quota divided by period, rounded up, and the smallest over the levels
    // from the process's group to the mount's root. For /a/b, 800000/100000 gives 8, 250000/100000
    // gives 2.5 and so 3, and max sets no limit: the answer is 3. In the version 1 row, the memory
    // hierarchy holds a quota of 1 processor as a decoy; the answer 4 shows that it was passed
    // over.
    const tree_case cases[] = {
        {"a container's own quota at the root of its namespace, the process in a child group",
         {{"proc/self/cgroup", "0::/system.slice/x.service\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/system.slice/x.service/cpu.max", "max 100000\n"}},
         1},
        {"the smallest quota of the levels, rounded up",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"sys/fs/cgroup/cpu.max", "800000 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
         3},
        {"the process in the root group",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         2},
        {"no quota anywhere",
         {{"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         0},
        {"no files at all", {}, 0},
        {"a quota below one processor is one",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "1000 100000\n"}},
         1},
        {"a quota too large for a number is none",
         {{"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/cpu.max", "99999999999999999999999 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
         3},
        {"a period of 0 is none", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 0\n"}}, 0},
        {"the largest quota that fits",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "18446744073709551615 1\n"}},
         most},
        {"version 1: the cpu controller's hierarchy, every level",
         {{"proc/self/cgroup", "5:memory:/x\n4:cpu,cpuacct:/docker/abc\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
         4},
        {"version 1 in a namespace: the quota at the root",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1},
        {"anything after the numbers: not a quota",
         {{"proc/self/cgroup", "0::/a\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000 extra\n"},
          {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
         3},
        {"version 1, anything after the number: not a quota",
         {{"proc/self/cgroup", "4:cpu:/\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000 7\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a number longer than the room: not a quota",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", std::string(100, '1') + " 100000\n"}},
         0},
        {"the group on a line past the first 4 KiB, after lines too long for a path",
         {{"proc/self/cgroup",
           "9:memory:/" + std::string(5000, 'm') + "\n8:pids:/" + std::string(9000, 'p') + "\n0::/late\n"},
          {"sys/fs/cgroup/late/cpu.max", "100000 100000\n"}},
         1},
        {"the last line without its LF",
         {{"proc/self/cgroup", "9:memory:/x\n0::/late"}, {"sys/fs/cgroup/late/cpu.max", "200000 100000\n"}},
         2},
        {"both versions at once: the smaller",
         {{"proc/self/cgroup", "3:cpu:/a\n0::/b\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "500000\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/b/cpu.max", "200000 100000\n"}},
         2},
    };
    for (const tree_case& c : cases) {
        // mkdtemp writes the folder's name over the X's, so the array must be writable and start
        // anew for each case.
        char pattern[] = "/tmp/quipscan-cgroup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        // With no files the loop does nothing and the root stays empty, which is the case without
        // a cgroup list.
        for (const auto& [path, text] : c.files) {
            fs::create_directories((root / path).parent_path());
            // The temporary stream closes at the end of the statement, so the text is on file
            // before the function reads it.
            std::ofstream(root / path) << text;
        }
        // EXPECT rather than ASSERT, so that a mismatch still reaches the removal below and the
        // remaining cases.
        EXPECT_EQ(platform::cgroup_processors(root.c_str()), c.processors) << c.name;
        fs::remove_all(root);
    }
}

// A FIFO or a folder where a quota file should be is no quota, and is not
// waited on: a FIFO opened for reading would wait for a writer for ever.
TEST(CgroupQuota, OnlyRegularFilesAreRead)
{
    char pattern[] = "/tmp/quipscan-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "proc/self");
    // This also makes the parent folders that the FIFO below needs, as mkfifo creates none.
    fs::create_directories(root / "sys/fs/cgroup/a/cpu.max");  // a folder
    std::ofstream(root / "proc/self/cgroup") << "0::/a\n";
    ASSERT_EQ(mkfifo((root / "sys/fs/cgroup/cpu.max").c_str(), 0600), 0);
    // Group /a has two levels, a folder at its own and a FIFO at the root, so neither yields a
    // quota.
    EXPECT_EQ(platform::cgroup_processors(root.c_str()), 0U);
    // mkfifo fails on a path that exists, so the regular file goes first.
    fs::remove(root / "proc/self/cgroup");
    ASSERT_EQ(mkfifo((root / "proc/self/cgroup").c_str(), 0600), 0);
    // Now the list of groups is itself a FIFO with no writer; a plain blocking open would hang the
    // test here rather than fail it.
    EXPECT_EQ(platform::cgroup_processors(root.c_str()), 0U);
    fs::remove_all(root);
}

}  // namespace
