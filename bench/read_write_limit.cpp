// The floor of every core to a new file: reading a regular file and
// writing its hash file at once, in one process, with nothing scanned and
// nothing formatted. READERS threads take SEGMENT_KIB segments in order and
// read each with a positional read, touching one byte in 64, while one
// more writes as many bytes as HASHFILE holds to standard output in pieces
// of 256 KiB from a buffer it keeps hot. The readers' copies slow the
// writer's on the memory bus, so this floor is above the larger of
// read_limit and dd alone.
//
//     read_write_limit READERS SEGMENT_KIB HASHFILE <file >new-file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const int readers = argc == 4 ? std::atoi(argv[1]) : 0;
    const long kib = argc == 4 ? std::atol(argv[2]) : 0;
    struct stat input {};
    struct stat hash_file {};
    if (readers < 1 || readers > 64 || kib < 1 || stat(argv[3], &hash_file) != 0 || fstat(STDIN_FILENO, &input) != 0 ||
        !S_ISREG(input.st_mode)) {
        std::fprintf(stderr, "usage: read_write_limit READERS SEGMENT_KIB HASHFILE <regular-file >new-file\n");
        return 1;
    }
    const auto segment = static_cast<std::size_t>(kib) * 1024;
    const auto size = static_cast<std::uint64_t>(input.st_size);
    std::atomic<std::uint64_t> next{0};  // relaxed: a counter, nothing else hangs on it
    std::atomic<std::uint64_t> found{0};
    std::atomic<bool> failed{false};
    std::latch start(readers + 1);  // every thread's buffer made before any reads or writes
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            std::vector<unsigned char> buffer(segment);
            start.arrive_and_wait();
            std::uint64_t count = 0;
            for (std::uint64_t s = next.fetch_add(1, std::memory_order_relaxed); s * segment < size;
                 s = next.fetch_add(1, std::memory_order_relaxed)) {
                const ssize_t got = pread(STDIN_FILENO, buffer.data(), segment, static_cast<off_t>(s * segment));
                if (got < 0) {
                    failed.store(true, std::memory_order_relaxed);  // read after the join
                    break;
                }
                for (ssize_t i = 0; i < got; i += 64) {
                    count += buffer[static_cast<std::size_t>(i)] == '%';
                }
            }
            found.fetch_add(count, std::memory_order_relaxed);  // read after the join
        });
    }
    threads.emplace_back([&] {
        constexpr std::size_t piece = 256 * 1024;
        const std::vector<char> buffer(piece, '0');
        start.arrive_and_wait();
        for (auto left = static_cast<std::uint64_t>(hash_file.st_size); left > 0;) {
            const std::size_t n = left < piece ? static_cast<std::size_t>(left) : piece;
            if (write(STDOUT_FILENO, buffer.data(), n) != static_cast<ssize_t>(n)) {
                failed.store(true, std::memory_order_relaxed);
                break;
            }
            left -= n;
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failed.load(std::memory_order_relaxed)) {
        std::perror("read_write_limit");
        return 2;
    }
    // The count of what was touched, so that the touching is not left out.
    return found.load(std::memory_order_relaxed) == UINT64_MAX ? 3 : 0;
}
