// Runs the quipscan program as a child process with real pipes and files.
// QUIPSCAN_PROGRAM names the program; QUIPSCAN_LAUNCHER, when set, is a
// command that runs it (such as an emulator).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct invocation {
    std::vector<std::string> arguments;
    std::string input;                   // written to a pipe on standard input...
    std::function<void(int)> feed;       // ...or written by this to the pipe's descriptor
    std::string input_path;              // ...or this file or folder opened as standard input
    int input_descriptor = -1;           // ...or this descriptor, left open
    bool close_input = false;            // ...or standard input closed
    std::string output_path;             // standard output to this file instead of a pipe
    bool close_output = false;           // standard output closed
    int output_descriptor = -1;          // standard output on this descriptor
    long stack_limit = -1;               // the program's stack limit in bytes, when not -1
    bool one_processor = false;          // the program let run on one processor only, as under taskset
    std::function<void(pid_t)> started;  // given the child's process, once it is forked
};

struct outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
    std::string error;
    long peak_kib = -1;  // the most memory the process (or its launcher) held at once, resident, in KiB
};

outcome run(const invocation& how);

// Whether the program runs under a launcher, as a program for another system.
bool launched();

// Whether that launcher is Wine: the program is quipscan.exe.
bool under_wine();

// Whether process, the program (or its launcher) forked by run, has
// started and sleeps in a system call that waits for a descriptor (poll,
// select and their kin), as a program waits on a pipe it found empty or
// full: looked at for at most about ten seconds.
// Elsewhere than on an x86-64 or ARM64 host, whose numbers of those calls
// it knows, any system call is taken for one.
bool waits_on_a_descriptor(pid_t process);

// Whether waits_on_a_descriptor tells a wait for a descriptor from any
// other system call on this host.
bool descriptor_waits_told();

}  // namespace e2e
