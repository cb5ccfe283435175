// The most this machine reads a pipe at: the pipe on standard input made
// 1 MiB (as quipscan makes it) and read in reads as large, touching one
// byte in 64, without anything of the scan.
//
//     cat file | pipe_limit
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main()
{
    constexpr int pipe_size = 1 << 20;
#ifdef F_SETPIPE_SZ
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, pipe_size);  // failing that, the default size stays
#endif
    std::vector<unsigned char> buffer(pipe_size);
    unsigned long long count = 0;
    ssize_t got = 0;
    while ((got = read(STDIN_FILENO, buffer.data(), buffer.size())) > 0) {
        for (ssize_t i = 0; i < got; i += 64) {
            count += buffer[static_cast<std::size_t>(i)] == '%';
        }
    }
    if (got < 0) {
        std::perror("pipe_limit: read");
        return 2;
    }
    std::printf("%llu\n", count);
    return 0;
}
