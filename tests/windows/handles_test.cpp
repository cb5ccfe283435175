// quipscan.exe reading a large cookie file in segments through standard
// input's handle, run by a Windows program that opens the file itself:
// shared, so that every thread opens a file object of its own, and shared
// with no one, so that none can and all read through standard input's
// handle. Both must give the hash file that a pipe gives, and leave the
// handle's file pointer just past the Ctrl-Z that ends the text.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool holds, const std::string& what)
{
    if (!holds) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

std::string read_whole(const char* path)
{
    std::string bytes;
    if (FILE* const file = std::fopen(path, "rb")) {
        char piece[65536];
        std::size_t count = 0;
        while ((count = std::fread(piece, 1, sizeof piece, file)) > 0) {
            bytes.append(piece, count);
        }
        std::fclose(file);
    }
    return bytes;
}

HANDLE created_for_output(const char* path)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    return CreateFileA(path, GENERIC_WRITE, 0, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs program with input and output as its standard handles; its status.
DWORD run(const std::string& program, HANDLE input, HANDLE output)
{
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = input;
    start.hStdOutput = output;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    std::string command = "\"" + program + "\"";
    if (CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                       &started) == 0) {
        std::printf("cannot start %s: error %lu\n", program.c_str(), GetLastError());
        return 999;
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 999;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return status;
}

struct piped_text {
    HANDLE pipe;
    const std::string* text;
};

DWORD WINAPI write_into_pipe(LPVOID argument)
{
    const piped_text& piped = *static_cast<piped_text*>(argument);
    std::size_t at = 0;
    while (at < piped.text->size()) {
        DWORD count = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(piped.text->size() - at, 1 << 20));
        if (WriteFile(piped.pipe, piped.text->data() + at, piece, &count, nullptr) == 0) {
            break;
        }
        at += count;
    }
    CloseHandle(piped.pipe);
    return 0;
}

}  // namespace

int main(int argument_count, char** arguments)
{
    if (argument_count != 2) {
        std::printf("usage: handles_test QUIPSCAN.EXE\n");
        return 2;
    }
    // A path of the host's, as the build gives it, on Wine's drive for /.
    std::string program = arguments[1];
    if (!program.empty() && program[0] == '/') {
        program = "Z:" + program;
    }

    // 12 MiB of cookies, a Ctrl-Z past 10 MiB and cookies after it, which
    // are not part of the text.
    std::string cookies;
    for (unsigned n = 0; cookies.size() < (std::size_t{10} << 20) + 12345; ++n) {
        cookies += "Cookie " + std::to_string(n) + (n % 7 == 0 ? "\r\n%%\r\n" : ", and a line more.\r\n%%\r\n");
    }
    cookies += "a\x1A";
    const std::size_t past_ctrl_z = cookies.size();
    while (cookies.size() < (std::size_t{12} << 20)) {
        cookies += "past the end\r\n%%\r\n";
    }
    if (FILE* const file = std::fopen("handles-cookies.txt", "wb")) {
        std::fwrite(cookies.data(), 1, cookies.size(), file);
        std::fclose(file);
    }

    // The hash file from a pipe, the stream.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE pipe_read = nullptr;
    HANDLE pipe_write = nullptr;
    CreatePipe(&pipe_read, &pipe_write, &inherited, 1 << 16);
    SetHandleInformation(pipe_write, HANDLE_FLAG_INHERIT, 0);
    piped_text piped{pipe_write, &cookies};
    const HANDLE writer = CreateThread(nullptr, 0, write_into_pipe, &piped, 0, nullptr);
    HANDLE output = created_for_output("handles-pipe.hash");
    check(run(program, pipe_read, output) == 0, "from a pipe: status 0");
    CloseHandle(output);
    CloseHandle(pipe_read);
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
    const std::string expected = read_whole("handles-pipe.hash");
    check(expected.size() > (std::size_t{1} << 20), "from a pipe: a hash file of every cookie");

    const struct {
        const char* name;
        DWORD share;
        bool opened_again;
    } cases[] = {
        {"shared for reading, writing and deleting", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"shared with no one", 0, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        const HANDLE input =
            CreateFileA("handles-cookies.txt", GENERIC_READ, c.share, &inherited, OPEN_EXISTING, 0, nullptr);
        check(input != INVALID_HANDLE_VALUE, name + ": opened");
        // The premise: whether each thread can open a file object of its own.
        const HANDLE again = ReOpenFile(input, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        check((again != INVALID_HANDLE_VALUE) == c.opened_again, name + ": opened again as the program would");
        if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
        }
        output = created_for_output("handles-file.hash");
        check(run(program, input, output) == 0, name + ": status 0");
        CloseHandle(output);
        LARGE_INTEGER left{};
        SetFilePointerEx(input, LARGE_INTEGER{}, &left, FILE_CURRENT);
        check(static_cast<std::size_t>(left.QuadPart) == past_ctrl_z,
              name + ": file pointer " + std::to_string(left.QuadPart) + ", not just past the Ctrl-Z at " +
                  std::to_string(past_ctrl_z - 1));
        CloseHandle(input);
        check(read_whole("handles-file.hash") == expected, name + ": the hash file a pipe gives");
    }
    DeleteFileA("handles-cookies.txt");
    DeleteFileA("handles-pipe.hash");
    DeleteFileA("handles-file.hash");
    if (failures == 0) {
        std::printf("every case passed\n");
    }
    return failures == 0 ? 0 : 1;
}
