/*
 * Starts the program under test as a child process, optionally through a launcher, and gathers its
 * output, error text, exit status and peak memory. The command line comes from two environment
 * variables plus the test's arguments. The run sets up the descriptors, forks, lets the child
 * rewire its standard streams and exec, then feeds and drains the pipes concurrently before
 * reaping the child. A separate probe polls /proc to tell when a running child has blocked in a
 * system call, so a test can act at that moment.
 */
#include "tests/e2e/run_program.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

namespace {

// The launcher is split on whitespace with no quoting, while the program path stays one word even
// if it holds spaces. A launcher of "wrap -q" gives wrap, -q, the program, then the arguments.
std::vector<std::string> command_line(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words;
    if (const char* launcher = std::getenv("QUIPSCAN_LAUNCHER"); launcher != nullptr && *launcher != '\0') {
        std::istringstream split(launcher);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    const char* program = std::getenv("QUIPSCAN_PROGRAM");
    if (program == nullptr) {
        throw std::runtime_error("QUIPSCAN_PROGRAM is not set");
    }
    words.emplace_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

void make_pipe(int ends[2])
{
    // Close-on-exec keeps the pipe ends out of the exec'd program. If it inherited the write end
    // of its own input, it would never see end of file there.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

// Takes over the descriptor and closes it. Reading ends once every write end is closed; a read
// error other than an interruption also ends it, keeping the bytes gathered so far.
std::string drain(int descriptor)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(descriptor, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(descriptor);
    return bytes;
}

}  // namespace

bool launched()
{
    const char* launcher = std::getenv("QUIPSCAN_LAUNCHER");
    return launcher != nullptr && *launcher != '\0';
}

bool under_wine()
{
    const char* launcher = std::getenv("QUIPSCAN_LAUNCHER");
    // Matches only at the end of the value: "/usr/bin/wine" counts, "wine -x" does not.
    return launcher != nullptr && std::string_view(launcher).ends_with("wine");
}

bool descriptor_waits_told()
{
#if defined(__x86_64__) || defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

// Looks up to 10000 times with a 1 ms sleep between, so it gives up with false after ten seconds
// or more.
bool waits_on_a_descriptor(pid_t process)
{
    const std::string proc = "/proc/" + std::to_string(process);
#if defined(__x86_64__)
    // The system calls that wait for a descriptor, by number: poll,
    // select, epoll_wait, pselect6, ppoll, epoll_pwait, epoll_pwait2.
    const long waits[] = {7, 23, 232, 270, 271, 281, 441};
#elif defined(__aarch64__)
    // epoll_pwait, pselect6, ppoll, epoll_pwait2: ARM64 has no others.
    const long waits[] = {22, 72, 73, 441};
#endif
    for (int look = 0; look < 10000; ++look) {
        char exe[4096];
        char own[4096];
        const ssize_t exe_size = readlink((proc + "/exe").c_str(), exe, sizeof exe);
        const ssize_t own_size = readlink("/proc/self/exe", own, sizeof own);
        // Past exec: the child runs another program than the tests'.
        const bool past_exec =
            exe_size > 0 && (exe_size != own_size || std::string(exe, static_cast<std::size_t>(exe_size)) !=
                                                         std::string(own, static_cast<std::size_t>(own_size)));
        std::ifstream call(proc + "/syscall");
        long number = -1;
        // The kernel writes the word "running" here for a process that is not blocked, so the
        // extraction fails and the loop looks again.
        if (past_exec && call >> number) {
#if defined(__x86_64__) || defined(__aarch64__)
            for (const long w : waits) {
                if (number == w) {
                    return true;
                }
            }
#else
            if (number >= 0) {
                return true;  // in some system call: the nearest this can tell
            }
#endif
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

outcome run(const invocation& how)
{
    signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
    const std::vector<std::string> words = command_line(how.arguments);
    std::vector<char*> argv;
    // These pointers borrow from words, which must stay alive and unchanged until the exec.
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);

    // A pipe is the fallback when no path, descriptor or closing is asked for. If both a path and
    // a descriptor are given, the opened path replaces the descriptor below.
    const bool input_piped = how.input_path.empty() && how.input_descriptor < 0 && !how.close_input;
    const bool output_piped = how.output_path.empty() && !how.close_output && how.output_descriptor < 0;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (input_piped) {
        make_pipe(in);
    }
    if (output_piped) {
        make_pipe(out);
    }
    make_pipe(err);
    int input_file = how.input_descriptor;
    if (!how.input_path.empty() && (input_file = open(how.input_path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        throw std::runtime_error("cannot open " + how.input_path);
    }
    int output_file = how.output_descriptor;
    if (!how.output_path.empty() &&
        (output_file = open(how.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
        throw std::runtime_error("cannot open " + how.output_path);
    }

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        if (how.close_input) {
            close(STDIN_FILENO);
        } else {
            // The copy dup2 makes does not carry close-on-exec, so it survives the exec while the
            // original pipe ends vanish.
            dup2(input_piped ? in[0] : input_file, STDIN_FILENO);
        }
        if (how.close_output) {
            close(STDOUT_FILENO);
        } else {
            dup2(output_piped ? out[1] : output_file, STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        // An ignored signal stays ignored across exec, so the parent's setting would otherwise
        // reach the program.
        signal(SIGPIPE, SIG_DFL);
        if (how.stack_limit >= 0) {
            // Sets the soft and hard limits alike, in bytes; a negative value leaves the inherited
            // limit.
            const rlimit limit = {static_cast<rlim_t>(how.stack_limit), static_cast<rlim_t>(how.stack_limit)};
            setrlimit(RLIMIT_STACK, &limit);
        }
        cpu_set_t processors;
        if (how.one_processor && sched_getaffinity(0, sizeof processors, &processors) == 0) {
            int first = 0;
            // Picks the lowest processor already allowed: from {2, 3} it keeps 2. The bound keeps
            // the index inside the set.
            while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &processors)) {
                ++first;
            }
            CPU_ZERO(&processors);
            CPU_SET(first, &processors);
            sched_setaffinity(0, sizeof processors, &processors);
        }
        execvp(argv[0], argv.data());
        // Reached only if exec failed. _exit skips the exit handlers and stream flushing copied
        // from the parent.
        _exit(127);
    }

    // Runs on the calling thread before any input is fed or output drained, so it must return for
    // the run to proceed.
    if (how.started) {
        how.started(child);
    }
    if (input_piped) {
        close(in[0]);
    }
    if (output_piped) {
        close(out[1]);
    }
    // The parent must drop its write ends, or the drains below would never see end of file.
    close(err[1]);
    // Closes only what was opened here; a descriptor passed in stays with the caller.
    if (!how.input_path.empty()) {
        close(input_file);
    }
    if (!how.output_path.empty()) {
        close(output_file);
    }

    std::thread writer;
    if (input_piped) {
        // Writing on its own thread avoids a deadlock where the program blocks on a full output
        // pipe while this side blocks on a full input pipe.
        writer = std::thread([&how, fd = in[1]] {
            if (how.feed) {
                how.feed(fd);
            } else {
                std::size_t done = 0;
                while (done < how.input.size()) {
                    const ssize_t n = write(fd, how.input.data() + done, how.input.size() - done);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        break;  // the program did not read it all, as with the usage text
                    }
                    done += static_cast<std::size_t>(n);
                }
            }
            // Gives the program its end of input, after a custom feed as well.
            close(fd);
        });
    }
    outcome result;
    // Both streams are drained at once, since a program stuck on a full error pipe would never
    // finish its output. The threads touch different fields of result, and the join comes before
    // it is returned.
    std::thread error_reader([&result, fd = err[0]] { result.error = drain(fd); });
    if (output_piped) {
        result.output = drain(out[0]);
    }
    error_reader.join();
    if (writer.joinable()) {
        writer.join();
    }
    int status = 0;
    struct rusage usage = {};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // A death by signal is reported as shells do: signal 11 gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

}  // namespace e2e
