// The threads running besides the caller, read from fake trees of
// /proc/loadavg, and from this system's own while this test's threads spin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_queue.h"

namespace {

namespace fs = std::filesystem;

TEST(RunQueue, TheFourthFieldLessTheReader)
{
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        unsigned others;
    } cases[] = {
        {"a quiet system: the reader alone", "0.05 0.73 1.08 1/237 29415\n", 0},
        {"three others", "3.10 1.46 1.32 4/240 29424\n", 3},
        {"many", "96.00 90.00 80.00 1201/4000 7\n", 1200},
        {"none running, as a kernel may count between two ticks", "0.00 0.00 0.00 0/100 1\n", 0},
        {"no LF", "0.50 0.40 0.30 6/250 4321", 5},
        {"a field missing", "0.50 0.40 6/250 4321\n", 0},
        {"no slash", "0.50 0.40 0.30 6 4321\n", 0},
        {"not a number", "0.50 0.40 0.30 x/250 4321\n", 0},
        {"too large to count", "0.50 0.40 0.30 99999999999/250 4321\n", 0},
        {"empty", "", 0},
        {"no file", nullptr, 0},
    };
    for (const auto& c : cases) {
        char pattern[] = "/tmp/quipscan-loadavg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        fs::create_directories(root / "proc");
        if (c.text != nullptr) {
            std::ofstream(root / "proc/loadavg") << c.text;
        }
        EXPECT_EQ(platform::threads_running_besides(root.c_str()), c.others) << c.name;
        fs::remove_all(root);
    }
}

// The system's own count sees threads that spin: as many as it can run at
// once, so that each is running or ready to run whenever it is read.
TEST(RunQueue, SeesThreadsThatSpin)
{
    if (!fs::exists("/proc/loadavg")) {
        GTEST_SKIP() << "no /proc/loadavg";
    }
    const unsigned spinning = 3;
    std::atomic<bool> stop = false;
    std::atomic<unsigned> started = 0;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < spinning; ++i) {
        threads.emplace_back([&] {
            // Relaxed: a count and a flag, nothing else hangs on them.
            started.fetch_add(1, std::memory_order_relaxed);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    while (started.load(std::memory_order_relaxed) < spinning) {
        std::this_thread::yield();
    }
    unsigned most = 0;
    for (int look = 0; look < 20 && most < spinning; ++look) {
        most = std::max(most, platform::threads_running_besides(""));
    }
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_GE(most, spinning);
}

}  // namespace
