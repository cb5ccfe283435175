// Writes a realistic DOS cookie file of the given size to standard output:
// lines of 20 to 100 characters ending in CR LF, a "%%" separator line
// about every 200 bytes. With "dense", nothing but percent signs and
// separator lines instead: a record every 2 to 4 bytes. The same size
// always gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A xorshift step: state must not be zero, since zero would stay zero for ever.
std::uint64_t next_random(std::uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The order and number of these words shape the output, so changing either changes the bytes for a
// given size.
const char* const words[] = {
    "the",       "cookie", "of",    "a",     "wise",    "fool",  "is",      "never",   "read",
    "twice",     "and",    "every", "byte",  "counts",  "when",  "you",     "seek",    "offset",
    "line",      "ends",   "in",    "two",   "percent", "signs", "fortune", "favours", "index",
    "quotation", "manual", "disk",  "speed", "exact",   "small", "program", "answer",
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 3 ? argv[2] : "";
    const bool dense = argc == 3 && mode == "dense";
    const bool lines = argc == 4 && mode == "lines";
    const bool percent = argc == 3 && mode == "percent";
    if (argc != 2 && !dense && !lines && !percent) {
        std::fputs("usage: make_cookies SIZE_IN_BYTES [dense | lines LETTERS | percent]\n", stderr);
        return 1;
    }
    // Text that is not a number gives 0, and with it an empty output and status 0.
    const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
    // LETTERS of 3 gives "xxx\r\n%%\r\n", 9 bytes, repeated until the size is reached.
    const std::string one_line = lines ? std::string(std::strtoull(argv[3], nullptr, 10), 'x') + "\r\n%%\r\n" : "";
    std::uint64_t state = 0x9e3779b97f4a7c15;
    std::string out;
    std::string line;
    std::uint64_t written = 0;
    std::uint64_t cookie_bytes = 0;
    while (written < size) {
        if (lines) {
            line = one_line;
        } else if (percent) {
            // No line end here: the pieces join into one unbroken run of percent signs.
            line.assign(4096, '%');
        } else if (dense) {
            const char* const runs[] = {"%%\r\n", "%%%%", "%%%\r\n", "%%"};
            line = runs[next_random(state) % std::size(runs)];
        } else if (cookie_bytes >= 150 + next_random(state) % 100) {
            // The threshold, 150 to 249 bytes, is drawn again before each line; the separator
            // itself is not counted.
            line = "%%\r\n";
            cookie_bytes = 0;
        } else {
            const std::size_t length = 20 + next_random(state) % 81;
            line.clear();
            while (line.size() < length) {
                if (!line.empty()) {
                    line += ' ';
                }
                line += words[next_random(state) % std::size(words)];
            }
            // The last word may overshoot and is cut: at length 20, "the cookie of wise fool"
            // becomes "the cookie of wise f".
            line.resize(length);
            line += "\r\n";
            cookie_bytes += line.size();
        }
        // The last line is cut to give exactly size bytes, even inside a CR LF. As written never
        // passes size, the subtraction cannot wrap.
        if (line.size() > size - written) {
            line.resize(size - written);
        }
        out += line;
        written += line.size();
        // Output goes out in pieces of about 1 MiB; the second condition sends the remainder.
        if (out.size() >= (1 << 20) || written == size) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
                return 1;
            }
            out.clear();
        }
    }
    // A failure to write what stdio still buffers shows only here.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
