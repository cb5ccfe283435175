// Cookie texts the tests share, each with the hash file it must give, by
// the format's own rules rather than the program's code: the edge cases
// that every build runs, and many cookies of ordinary text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tests {

// One line of the hash file, by the format's own words.
inline std::string record(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%06llx\r\n", static_cast<unsigned long long>(value));
    return text;
}

struct edge_case {
    const char* name;
    std::string cookies;
    std::string hash_file;
};

inline std::vector<edge_case> edge_cases()
{
    return {
        {"empty cookie file", "", record(0)},
        {"no separator", "just one cookie\r\n", record(0)},
        {"no pair of percent signs", "one % sign\r\nand another %\r\n", record(0)},
        {"separator first", "%%\r\nabc\r\n", record(0) + record(4)},
        {"worked example", "abcdefghij\r\n%%\r\nklmnopqrst\r\n%%\r\n", record(0) + record(0x10) + record(0x20)},
        {"three percent signs", "%%%\r\n", record(0) + record(4)},
        {"four percent signs", "%%%%\r\n", record(0) + record(4) + record(6)},
        {"seven percent signs", "x%%%%%%%", record(0) + record(5) + record(7) + record(9)},
        {"letter between the percent signs", "%a%", record(0)},
        {"line end between the percent signs", "%\r\n%", record(0)},
        {"percent sign last", "abc%", record(0)},
        {"pair inside a line", "text %% more\r\n", record(0) + record(9)},
        {"percent signs last, no line end", "ab\r\n%%", record(0) + record(8)},
        {"LF-only line ends", "a\n%%\nb\n%%\n", record(0) + record(7) + record(14)},
        {"lone CR", "a\rb\r\n%%\r\n", record(0) + record(8)},
        {"CR last", "a\r\n%%\r", record(0) + record(7)},
        {"CR between the percent signs", "%\r%\r\n", record(0) + record(4)},
        {"CRs between percent signs of a run", "%\r\r%\r%%\r\n", record(0) + record(4) + record(6)},
        {"CR inside a run keeps pairing", "%%%\r%\r\n", record(0) + record(4) + record(6)},
        {"chunks of CRs between the percent signs", "a%" + std::string(200, '\r') + "%\r\n", record(0) + record(5)},
        {"CRs and a letter between the percent signs",
         "a%" + std::string(100, '\r') + "b" + std::string(100, '\r') + "%", record(0)},
        {"0xFF between the percent signs", "%\xff%", record(0)},
        {"Ctrl-Z first", std::string("\x1a%%\r\n", 5), record(0)},
        {"text cut at a Ctrl-Z", std::string("%%\r\nab\r\n\x1a%%\r\n", 13), record(0) + record(4)},
        {"Ctrl-Z between the percent signs", std::string("%\x1a%", 3), record(0)},
        {"NUL bytes are characters", std::string("\0\0%%\r\n", 6), record(0) + record(6)},
    };
}

// count cookies, each "cookie N" and its separator line, and their records.
struct cookie_file {
    std::string cookies;
    std::string hash_file;
};

inline cookie_file many_cookies(int count)
{
    cookie_file file = {"", record(0)};
    for (int i = 0; i < count; ++i) {
        file.cookies += "cookie " + std::to_string(i) + "\r\n%%\r\n";
        file.hash_file += record(file.cookies.size());
    }
    return file;
}

}  // namespace tests
