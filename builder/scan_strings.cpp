// The block scanner for processors where finding one byte value in a run of
// bytes is a single instruction (the 80386's REPNE SCASB, which the DOS
// program's memchr is): the text is gone through a value at a time, each
// found by memchr, rather than a character at a time. The Ctrl-Z that ends
// the text is looked for first; then, between two percent signs, the LFs
// and CRs are counted, for every line end read counts its own bytes: the
// stored offset of a byte is the block's plus its distance plus the LFs less
// the CRs before it.
#include <cstdint>
#include <cstring>

#include "builder/scan_wide.h"
#include "textio/text_rules.h"

namespace builder {

namespace {

// The first byte c from from on, or to.
const unsigned char* find(const unsigned char* from, const unsigned char* to, unsigned char c)
{
    const void* const at = std::memchr(from, c, static_cast<std::size_t>(to - from));
    return at != nullptr ? static_cast<const unsigned char*>(at) : to;
}

// How many of the bytes are c.
long count(const unsigned char* from, const unsigned char* to, unsigned char c)
{
    long found = 0;
    for (const unsigned char* at = find(from, to, c); at != to; at = find(at + 1, to, c)) {
        ++found;
    }
    return found;
}

// The LFs less the CRs among the bytes: a few a byte at a time, more by
// finding them.
long line_feeds_less_crs(const unsigned char* from, const unsigned char* to)
{
    if (to - from < 16) {
        long total = 0;
        for (; from != to; ++from) {
            total += (*from == textio::line_feed) - (*from == textio::carriage_return);
        }
        return total;
    }
    return count(from, to, textio::line_feed) - count(from, to, textio::carriage_return);
}

bool only_crs(const unsigned char* from, const unsigned char* to)
{
    for (; from != to; ++from) {
        if (*from != textio::carriage_return) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool scan_block_strings(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines)
{
    const unsigned char* const end = bytes + size;
    const unsigned char* const text_end = find(bytes, end, textio::end_of_text);
    // The LFs less the CRs before counted, from bytes on; after_percent the
    // byte after the last percent sign, from which a pending one must see
    // only CRs.
    long line_ends = 0;
    const unsigned char* counted = bytes;
    const unsigned char* after_percent = bytes;
    bool pending = state.pending_percent;
    for (;;) {
        // The next percent sign, and the line ends before it: a few bytes a
        // byte at a time, as where separators are dense, then by finding.
        const unsigned char* percent = counted;
        for (const unsigned char* const near_end = text_end - counted > 8 ? counted + 8 : text_end;
             percent != near_end && *percent != percent_sign; ++percent) {
            line_ends += (*percent == textio::line_feed) - (*percent == textio::carriage_return);
        }
        if (percent != text_end && *percent != percent_sign) {
            counted = percent;
            percent = find(counted, text_end, percent_sign);
            line_ends += line_feeds_less_crs(counted, percent);
        }
        if (percent == text_end) {
            break;
        }
        // The second of a pair: the percent sign pending before it, or the
        // very next byte, as in a run of them.
        const unsigned char* second = nullptr;
        if (pending && only_crs(after_percent, percent)) {
            second = percent;
        } else if (percent + 1 != text_end && percent[1] == percent_sign) {
            second = percent + 1;
        }
        pending = second == nullptr;
        if (second != nullptr) {
            put_record(lines, state.offset + static_cast<std::uint64_t>(second - bytes) +
                                  static_cast<std::uint64_t>(line_ends) + separator_tail);
        }
        after_percent = (second != nullptr ? second : percent) + 1;
        counted = after_percent;
    }
    state.offset += static_cast<std::uint64_t>(text_end - bytes) + static_cast<std::uint64_t>(line_ends);
    state.pending_percent = pending && only_crs(after_percent, text_end);
    return text_end != end;
}

}  // namespace builder
