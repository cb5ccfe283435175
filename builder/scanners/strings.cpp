// The block scanner for processors where finding one byte value in a run of
// bytes is a single instruction (the 80386's REPNE SCASB, which the DOS
// program's memchr is): the text is gone through a value at a time, each
// found by memchr, rather than a character at a time. The Ctrl-Z that ends
// the text is looked for first; then, between two percent signs, the LFs
// and CRs are counted, for every line end read counts its own bytes: the
// stored offset of a byte is the block's plus its distance plus the LFs less
// the CRs before it.
#include <array>
#include <cstdint>
#include <cstring>

#include "builder/scanners/block.h"
#include "textio/text_rules.h"

namespace builder {

namespace {

// The first byte c from from on, or to.
const unsigned char* find(const unsigned char* from, const unsigned char* to, unsigned char c)
{
    const void* const at = std::memchr(from, c, static_cast<std::size_t>(to - from));
    return at != nullptr ? static_cast<const unsigned char*>(at) : to;
}

// What a byte adds to the LFs less the CRs: a table costs a byte fewer
// instructions than two comparisons.
constexpr auto line_end_weights = [] {
    std::array<signed char, 256> weights{};
    weights[textio::line_feed] = 1;
    weights[textio::carriage_return] = -1;
    return weights;
}();

long line_feeds_less_crs_of_each(const unsigned char* from, const unsigned char* to)
{
    long total = 0;
    for (; from != to; ++from) {
        total += line_end_weights[*from];
    }
    return total;
}

// The LFs less the CRs among the bytes. Each line end is found with memchr
// while they lie far apart; where they come close together (blank lines,
// short lines) a stretch is counted a byte at a time, which costs less
// there than a call for each. A CR LF pair counts nothing.
long line_feeds_less_crs(const unsigned char* from, const unsigned char* to)
{
    constexpr long close_together = 8;  // bytes from one line end to the next
    constexpr long stretch = 256;       // counted a byte at a time once they are
    long total = 0;
    // The first LF from from on, or to: found again only once passed, so
    // that text without LFs is searched once.
    const unsigned char* line_feed = nullptr;
    for (;;) {
        if (to - from < 16) {
            return total + line_feeds_less_crs_of_each(from, to);
        }
        if (line_feed == nullptr || line_feed < from) {
            line_feed = find(from, to, textio::line_feed);
        }
        const unsigned char* const first = find(from, line_feed, textio::carriage_return);
        if (first == to) {
            return total;
        }
        if (first - from < close_together) {
            const unsigned char* const stretch_end = to - first > stretch ? first + stretch : to;
            total += line_feeds_less_crs_of_each(first, stretch_end);
            from = stretch_end;
            continue;
        }
        if (first == line_feed) {
            ++total;
            from = first + 1;
        } else if (first + 1 == line_feed && line_feed != to) {
            from = line_feed + 1;  // CR LF
        } else {
            --total;
            from = first + 1;
        }
    }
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
    const unsigned char* const text_end = find(bytes, end, textio::ctrl_z);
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
        for (const unsigned char* near_end = text_end - counted > 8 ? counted + 8 : text_end; percent != near_end;
             ++percent) {
            if (*percent == percent_sign) {
                // One with none pending before it, and neither a percent
                // sign nor a CR after it, pairs with nothing: gone past,
                // and a few bytes more looked at, as such come dense.
                if (pending || percent + 1 == text_end || percent[1] == percent_sign ||
                    percent[1] == textio::carriage_return) {
                    break;
                }
                near_end = text_end - percent > 9 ? percent + 9 : text_end;
                continue;
            }
            line_ends += line_end_weights[*percent];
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
        // A percent sign left unpaired stays pending only across CRs: with
        // anything else after it, it pairs with none.
        pending = second == nullptr && (percent + 1 == text_end || percent[1] == textio::carriage_return);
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
