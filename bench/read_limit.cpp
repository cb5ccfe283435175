// The most this machine reads a regular file at: threads take segments of
// 128 KiB in turn and read each with a positional read, touching one byte
// in 64, as quipscan's workers read, without anything of their scan.
//
//     read_limit [THREADS] <file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    struct stat status {};
    if (threads < 1 || fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "usage: read_limit [THREADS] <regular-file\n");
        return 1;
    }
    constexpr std::size_t segment = 128 * 1024;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::atomic<std::uint64_t> next{0};  // relaxed: a counter, nothing else hangs on it
    std::atomic<std::uint64_t> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            std::vector<unsigned char> buffer(segment);
            std::uint64_t count = 0;
            for (std::uint64_t s = next.fetch_add(1, std::memory_order_relaxed); s * segment < size;
                 s = next.fetch_add(1, std::memory_order_relaxed)) {
                const ssize_t got = pread(STDIN_FILENO, buffer.data(), segment, static_cast<off_t>(s * segment));
                for (ssize_t i = 0; i < got; i += 64) {
                    count += buffer[static_cast<std::size_t>(i)] == '%';
                }
            }
            found.fetch_add(count, std::memory_order_relaxed);  // read after the join
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    std::printf("%llu\n", static_cast<unsigned long long>(found.load(std::memory_order_relaxed)));
    return 0;
}
