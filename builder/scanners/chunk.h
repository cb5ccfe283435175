// The scan of 64 raw bytes at a time, on bitmasks: bit i of a mask stands
// for byte i of the chunk. Included by one file per instruction set, each
// compiling its own copy (hence internal linkage), with its own classifier.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "builder/rule/state.h"
#include "textio/text_rules.h"

namespace builder {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per instruction set

struct chunk_masks {
    std::uint64_t percent;
    std::uint64_t line_feed;
    std::uint64_t carriage_return;
    std::uint64_t ctrl_z;
};

inline constexpr std::size_t chunk_size = 64;

// Compiler built-ins rather than the library's templates, whose copies
// compiled for one instruction set the linker could share with the others.
// On an x86 without the popcnt instruction the built-in is a call into
// libgcc_s, a library the program would load for it alone: there the bits
// are added up in place, as that call does.
inline unsigned ones(std::uint64_t bits)
{
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
    bits -= bits >> 1 & 0x5555555555555555;
    bits = (bits & 0x3333333333333333) + (bits >> 2 & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<unsigned>((bits * 0x0101010101010101) >> 56);
#else
    return static_cast<unsigned>(__builtin_popcountll(bits));
#endif
}

inline constexpr std::uint64_t even_bits = 0x5555555555555555;
inline constexpr std::uint64_t odd_bits = ~even_bits;

// The chunk a byte at a time, through the same rules as the plain pass:
// for a CR right before a percent sign, which would join two runs of them.
inline bool scan_chunk_bytes(const unsigned char* bytes, std::uint64_t present, scan_state& state,
                             textio::line_sink& lines)
{
    return textio::deliver_bytes(bytes, ones(present), [&](unsigned char c) { take_char(state, c, lines); });
}

// Second percent signs: odd places from the start of each run of them.
// Adding a run's start bit to the run carries through it, which marks the
// runs that start at odd places; a pending percent sign from before the
// chunk makes a run at bit 0 start at place -1. Runs must not hold CRs.
[[gnu::always_inline]] inline std::uint64_t second_percent_signs(std::uint64_t percent, bool pending_percent)
{
    const std::uint64_t starts = percent & ~(percent << 1);
    const std::uint64_t odd_starts = (starts & odd_bits) | (percent & std::uint64_t{pending_percent});
    const std::uint64_t odd_runs = percent & ~(percent + odd_starts);
    return (odd_runs & even_bits) | (percent & ~odd_runs & odd_bits);
}

// Whether the last byte delivered is a percent sign still waiting for its pair.
[[gnu::always_inline]] inline bool pending_after(std::uint64_t percent, std::uint64_t seconds, std::uint64_t delivered,
                                                 bool pending_percent)
{
    if (delivered == 0) {
        return pending_percent;
    }
    const auto last = static_cast<unsigned>(63 - __builtin_clzll(delivered));
    return ((percent & ~seconds) >> last & 1) != 0;
}

using record_format = std::size_t (*)(std::uint64_t value, char* digits);

// The record for the second percent sign at bit second, at line, from the
// offset of the chunk's first byte: the bytes delivered before it count
// once, LFs once more. Returns its end.
template <record_format format>
[[gnu::always_inline]] inline char* write_record(std::uint64_t second, std::uint64_t offset, std::uint64_t delivered,
                                                 std::uint64_t line_feed, char* line)
{
    const std::uint64_t before = second - 1;
    const std::uint64_t value = offset + ones(delivered & before) + ones(line_feed & before) + separator_tail;
    return textio::put_line_end(line + format(value, line));
}

// A record for each second percent sign; returns the end of the last.
template <record_format format>
[[gnu::always_inline]] inline char* write_records(std::uint64_t seconds, std::uint64_t offset, std::uint64_t delivered,
                                                  std::uint64_t line_feed, char* line)
{
    // Mostly one, so the first is taken on its own.
    if (seconds != 0) {
        line = write_record<format>(seconds & (0 - seconds), offset, delivered, line_feed, line);
        for (std::uint64_t rest = seconds & (seconds - 1); rest != 0; rest &= rest - 1) {
            line = write_record<format>(rest & (0 - rest), offset, delivered, line_feed, line);
        }
    }
    return line;
}

// At most every other byte of a chunk is a second percent sign.
inline constexpr std::size_t most_chunk_records = chunk_size / 2 * max_record_size;
static_assert(most_chunk_records <= textio::max_lines_size);

// The records of a chunk whose runs of percent signs hold no CR, from the
// offset of its first byte, at line, which is left past them; returns
// whether a percent sign is left pending.
template <record_format format>
[[gnu::always_inline]] inline bool write_chunk_records(std::uint64_t percent, std::uint64_t line_feed,
                                                       std::uint64_t delivered, std::uint64_t offset,
                                                       bool pending_percent, char*& line)
{
    // The usual chunk with a percent sign: one separator, nothing pending,
    // and then nothing left pending.
    if (!pending_percent && percent != 0) [[likely]] {
        const auto first = static_cast<unsigned>(__builtin_ctzll(percent));
        if (percent >> first == 3) [[likely]] {
            line = write_record<format>(std::uint64_t{2} << first, offset, delivered, line_feed, line);
            return false;
        }
    }
    const std::uint64_t seconds = second_percent_signs(percent, pending_percent);
    line = write_records<format>(seconds, offset, delivered, line_feed, line);
    return pending_after(percent, seconds, delivered, pending_percent);
}

// Any chunk, or the part of one that is present. Returns true when it holds
// the Ctrl-Z that ends the text.
template <record_format format>
[[gnu::always_inline]] inline bool scan_chunk(const chunk_masks& masks, std::uint64_t present,
                                              const unsigned char* bytes, scan_state& state, textio::line_sink& lines)
{
    const textio::chunk_fate fate = textio::fate_of_chunk(present, masks.carriage_return, masks.ctrl_z);
    const std::uint64_t percent = masks.percent & fate.text;
    const std::uint64_t line_feed = masks.line_feed & fate.text;
    if (((masks.carriage_return & fate.text) << 1 & percent) != 0) {
        return scan_chunk_bytes(bytes, present, state, lines);
    }
    char* line = textio::begin_lines(lines, most_chunk_records);
    state.pending_percent =
        write_chunk_records<format>(percent, line_feed, fate.delivered, state.offset, state.pending_percent, line);
    textio::end_lines(lines, line);
    state.offset += ones(fate.delivered) + ones(line_feed);
    return fate.ends_text;
}

// The last size (under 64) raw bytes of a block, through a chunk with space
// to spare; returns true when a Ctrl-Z among them ended the text.
template <chunk_masks (*classify)(const unsigned char*), record_format format>
bool scan_tail(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines)
{
    if (size == 0) {
        return false;
    }
    unsigned char tail[chunk_size] = {};
    std::memcpy(tail, bytes, size);
    return scan_chunk<format>(classify(tail), (std::uint64_t{1} << size) - 1, tail, state, lines);
}

}  // namespace
}  // namespace builder
