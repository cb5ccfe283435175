// Writes a realistic DOS cookie file of the given size to standard output:
// lines of 20 to 100 characters ending in CR LF, a "%%" separator line
// about every 200 bytes. With "dense", nothing but percent signs and
// separator lines instead: a record every 2 to 4 bytes. With "changing
// SPARSE DENSE", stretches of SPARSE bytes of lines without a separator
// and DENSE bytes of percent signs in turn, as a collection of one-liners
// and long poems changes density; with LETTERS after them, the dense
// stretches are one-line cookies of that many letters instead. The same
// arguments always give the same bytes.
#include <algorithm>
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
    const bool changing = (argc == 5 || argc == 6) && mode == "changing";
    if (argc != 2 && !dense && !lines && !percent && !changing) {
        std::fputs(
            "usage: make_cookies SIZE_IN_BYTES [dense | lines LETTERS | percent | changing SPARSE DENSE [LETTERS]]\n",
            stderr);
        return 1;
    }
    const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
    const char* const letters = lines ? argv[3] : changing && argc == 6 ? argv[5] : nullptr;
    const std::string one_line = letters ? std::string(std::strtoull(letters, nullptr, 10), 'x') + "\r\n%%\r\n" : "";
    std::uint64_t state = 0x9e3779b97f4a7c15;
    std::string out;
    std::string line;
    std::uint64_t written = 0;
    std::uint64_t cookie_bytes = 0;
    const std::uint64_t sparse_stretch = changing ? std::strtoull(argv[3], nullptr, 10) : 0;
    const std::uint64_t dense_stretch = changing ? std::strtoull(argv[4], nullptr, 10) : 0;
    if (changing && sparse_stretch + dense_stretch == 0) {
        std::fputs("make_cookies: the stretches cannot both be empty\n", stderr);
        return 1;
    }
    while (written < size) {
        if (changing) {
            // Where the text is in its round of a sparse and a dense stretch.
            const std::uint64_t at = written % (sparse_stretch + dense_stretch);
            if (at < sparse_stretch) {
                const std::uint64_t left = sparse_stretch - at;
                line = std::string(58, 'x') + "\r\n";
                line.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, line.size())));
            } else if (one_line.empty()) {
                line.assign(
                    static_cast<std::size_t>(std::min<std::uint64_t>(sparse_stretch + dense_stretch - at, 4096)), '%');
            } else {
                // Each dense stretch starts with a whole cookie.
                const std::uint64_t into = (at - sparse_stretch) % one_line.size();
                line = one_line.substr(static_cast<std::size_t>(into));
                line.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(sparse_stretch + dense_stretch - at, line.size())));
            }
        } else if (lines) {
            line = one_line;
        } else if (percent) {
            line.assign(4096, '%');
        } else if (dense) {
            const char* const runs[] = {"%%\r\n", "%%%%", "%%%\r\n", "%%"};
            line = runs[next_random(state) % std::size(runs)];
        } else if (cookie_bytes >= 150 + next_random(state) % 100) {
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
            line.resize(length);
            line += "\r\n";
            cookie_bytes += line.size();
        }
        if (line.size() > size - written) {
            line.resize(size - written);
        }
        out += line;
        written += line.size();
        if (out.size() >= (1 << 20) || written == size) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
                return 1;
            }
            out.clear();
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
