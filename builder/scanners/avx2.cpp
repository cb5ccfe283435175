// The block scanner for x86-64 processors with AVX2: compiled for that
// instruction set alone and run only where the processor has it.
//
// Chunks that hold no percent sign and no Ctrl-Z only move the offset: the
// LFs less the CRs are counted in byte lanes for all chunks, and only the
// chunks with a percent sign or a Ctrl-Z, the stops, go through the
// bitmasks. They are noted first and walked through afterwards, so that no
// branch depends on where in the text the separators fall. A segment of
// the pass on every core is noted whole as it is counted, before its start
// is known, and walked through once it is.
#include <immintrin.h>

#include <cstdint>
#include <new>

#include "builder/rule/check.h"
#include "builder/scanners/block.h"
#include "builder/scanners/chunk.h"
#include "builder/scanners/segment.h"

namespace builder {

namespace {

// A lane moves by at most two a chunk (one from each half), so in a group
// of this many chunks it stays within 64 of its bias; a power of two, so
// that finding a chunk's group is a shift.
constexpr std::size_t group_chunks = 32;

__m256i load(const unsigned char* bytes)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

__m256i equal(__m256i bytes, unsigned char c)
{
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(c)));
}

std::uint64_t mask_of(__m256i low, __m256i high)
{
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
    return (std::uint64_t{high_bits} << 32) | low_bits;
}

chunk_masks classify_avx2(const unsigned char* bytes)
{
    const __m256i low = load(bytes);
    const __m256i high = load(bytes + 32);
    return {mask_of(equal(low, percent_sign), equal(high, percent_sign)),
            mask_of(equal(low, textio::line_feed), equal(high, textio::line_feed)),
            mask_of(equal(low, textio::carriage_return), equal(high, textio::carriage_return)),
            mask_of(equal(low, textio::ctrl_z), equal(high, textio::ctrl_z))};
}

// Byte lanes that count from a bias of 128, so that they stay unsigned
// while a group's CRs and LFs move them by at most 64 either way.
constexpr int lane_bias_value = 128;
constexpr char lane_bias = static_cast<char>(lane_bias_value);
static_assert(2 * group_chunks <= lane_bias_value && lane_bias_value + 2 * group_chunks <= 255,
              "a lane must not wrap within a group");

// The sum of the 32 lanes, bias taken off.
std::int64_t lane_sum(__m256i lanes)
{
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return _mm_cvtsi128_si64(pairs) + _mm_extract_epi64(pairs, 1) - std::int64_t{32} * 128;
}

// Whether none of the bytes reaches the reader: all of them are CRs.
bool all_dropped(const unsigned char* bytes, const unsigned char* end)
{
    for (; bytes != end; ++bytes) {
        if (textio::fate_of(*bytes) != textio::byte_fate::dropped) {
            return false;
        }
    }
    return true;
}

// For each digit count, the shuffle that puts that many of the lowest
// digits most significant first; digit d stands at byte d ^ 1 once the
// nibbles are unpacked high before low.
struct digit_shuffles {
    alignas(16) unsigned char rows[max_record_digits + 1][16];
};

constexpr digit_shuffles make_digit_shuffles()
{
    digit_shuffles table{};
    for (std::size_t count = 0; count <= max_record_digits; ++count) {
        for (std::size_t place = 0; place < 16; ++place) {
            table.rows[count][place] = place < count ? static_cast<unsigned char>((count - 1 - place) ^ 1) : 0x80;
        }
    }
    return table;
}

constexpr digit_shuffles digit_order = make_digit_shuffles();

// format_record with byte shuffles: the same digits, in fewer steps.
std::size_t format_record_ssse3(std::uint64_t value, char* digits)
{
    const std::size_t count = record_digits(value);
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(value));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    const __m128i nibbles =
        _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble), _mm_and_si128(bytes, low_nibble));
    const __m128i hex = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m128i text = _mm_shuffle_epi8(_mm_shuffle_epi8(hex, nibbles),
                                          _mm_load_si128(reinterpret_cast<const __m128i*>(digit_order.rows[count])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), text);
    return count;
}

// For each low nibble, the one stop byte (percent sign or Ctrl-Z) with it,
// or else a byte with the high bit set, which equals no byte it is looked
// up for: a byte equals its entry exactly when it is a stop byte.
struct nibble_table {
    alignas(32) unsigned char entries[32];  // one row for each 128-bit lane
};

constexpr nibble_table make_stop_table()
{
    nibble_table table{};
    for (std::size_t place = 0; place < 32; ++place) {
        const auto nibble = static_cast<unsigned char>(place % 16);
        table.entries[place] = nibble == (percent_sign & 0xf)     ? percent_sign
                               : nibble == (textio::ctrl_z & 0xf) ? textio::ctrl_z
                                                                  : static_cast<unsigned char>(0x80 | nibble);
    }
    return table;
}

constexpr nibble_table stop_table = make_stop_table();
static_assert((percent_sign & 0xf) != (textio::ctrl_z & 0xf));

__m256i stop_bytes(__m256i bytes)
{
    const __m256i table = _mm256_load_si256(reinterpret_cast<const __m256i*>(stop_table.entries));
    return _mm256_cmpeq_epi8(bytes, _mm256_shuffle_epi8(table, bytes));
}

// For each byte, 1 for an LF, -1 for a CR, else 0: the bytes below 16 are
// looked up by their low nibble, the others saturate to an index with the
// high bit set, which looks up 0.
struct line_end_table {
    alignas(32) char entries[32];  // one row for each 128-bit lane
};

constexpr line_end_table make_line_end_table()
{
    line_end_table table{};
    for (std::size_t place = 0; place < 32; ++place) {
        const std::size_t nibble = place % 16;
        const char step = nibble == textio::line_feed         ? char{1}
                          : nibble == textio::carriage_return ? char{-1}
                                                              : char{0};
        table.entries[place] = step;
    }
    return table;
}

constexpr line_end_table line_ends = make_line_end_table();
static_assert(textio::line_feed < 16 && textio::carriage_return < 16);

__m256i line_end_steps(__m256i bytes)
{
    const __m256i table = _mm256_load_si256(reinterpret_cast<const __m256i*>(line_ends.entries));
    return _mm256_shuffle_epi8(table, _mm256_adds_epu8(bytes, _mm256_set1_epi8(0x70)));
}

constexpr std::size_t group_bytes = group_chunks * chunk_size;

// The chunks of a batch that hold a percent sign or a Ctrl-Z, as the
// noting finds them: where each is, and the LFs less the CRs before it in its
// group, in byte lanes; and for each group the stored offset of any of its
// bytes less the byte's address and those LFs less CRs, with wrap-around.
// A batch is a whole segment, or a part of a block of the stream.
template <std::size_t most_chunks> struct stops {
    static constexpr std::size_t most = most_chunks;
    __m256i lanes_at[most];
    const unsigned char* chunk_at[most];
    std::uint64_t group_origin[(most + group_chunks - 1) / group_chunks];
    std::size_t count;
    std::int64_t line_ends_less_crs;  // up to the batch's end, from where the count began
    std::size_t first_ctrl_z;         // the first stop that holds a Ctrl-Z, or count
};

// The batches of a block: small enough that their stops stay in the
// nearest cache.
using block_stops = stops<16 * group_chunks>;

// A whole segment's, in the notes its worker owns.
using segment_stops = stops<max_segment_size / chunk_size>;
static_assert(sizeof(segment_stops) <= sizeof(segment_notes::storage) &&
              alignof(segment_stops) <= alignof(segment_notes));

// This thread's stops for blocks: too large for a small stack, so one for
// each thread, beside its buffers. Their address is hidden from the
// compiler, which would otherwise take it anew inside the loops, by a call
// that saves every vector register around it.
block_stops& this_threads_stops()
{
    thread_local block_stops noted;
    block_stops* at = &noted;
    asm("" : "+r"(at));
    return *at;
}

// The noting: up to Stops::most chunks from batch, gone through without a branch
// on the bytes. The stored offset of a byte of the block is origin plus its
// address plus the LFs less the CRs before it in the block; returns those
// before batch_end.
template <class Stops>
std::int64_t note_stops(const unsigned char* batch, const unsigned char* batch_end, std::int64_t line_ends_less_crs,
                        std::uint64_t origin, Stops& noted)
{
    std::size_t count = 0;
    std::size_t group = 0;
    for (const unsigned char* bytes = batch; bytes != batch_end; ++group) {
        const unsigned char* const group_end =
            static_cast<std::size_t>(batch_end - bytes) < group_bytes ? batch_end : bytes + group_bytes;
        noted.group_origin[group] = origin + static_cast<std::uint64_t>(line_ends_less_crs);
        __m256i lanes = _mm256_set1_epi8(lane_bias);
#pragma GCC unroll 2
        for (; bytes != group_end; bytes += chunk_size) {
            const __m256i low = load(bytes);
            const __m256i high = load(bytes + 32);
            const __m256i stop = _mm256_or_si256(stop_bytes(low), stop_bytes(high));
            noted.lanes_at[count] = lanes;
            noted.chunk_at[count] = bytes;
            count += static_cast<std::size_t>(_mm256_movemask_epi8(stop) != 0);
            lanes = _mm256_add_epi8(lanes, _mm256_add_epi8(line_end_steps(low), line_end_steps(high)));
        }
        line_ends_less_crs += lane_sum(lanes);
    }
    noted.count = count;
    noted.line_ends_less_crs = line_ends_less_crs;
    // A Ctrl-Z is in a stop, if anywhere: looked for in the stops alone.
    std::size_t stop = 0;
    for (; stop != count; ++stop) {
        const unsigned char* const chunk = noted.chunk_at[stop];
        const __m256i ends =
            _mm256_or_si256(equal(load(chunk), textio::ctrl_z), equal(load(chunk + 32), textio::ctrl_z));
        if (_mm256_testz_si256(ends, ends) == 0) {
            break;
        }
    }
    noted.first_ctrl_z = stop;
    return line_ends_less_crs;
}

// What the walk through the stops carries from one to the next, and the stored
// offset that the notes' offsets count from.
struct pass {
    bool pending_percent;
    const unsigned char* after_last_stop;
    std::uint64_t base;
};

// The stored offset of a stop's first byte.
template <class Stops>
std::uint64_t offset_at(const Stops& noted, const unsigned char* batch, std::size_t stop, std::uint64_t base)
{
    const auto group = static_cast<std::size_t>(noted.chunk_at[stop] - batch) / group_bytes;
    return base + noted.group_origin[group] + reinterpret_cast<std::uintptr_t>(noted.chunk_at[stop]) +
           static_cast<std::uint64_t>(lane_sum(noted.lanes_at[stop]));
}

// The common stops, from stop on, as long as there is space for their
// records at out: whole chunks with no Ctrl-Z and no CR inside a run of
// percent signs. Returns the first stop not gone through, with the pending
// percent sign at its start; out is left past the records written. Nothing
// here writes the output, so that the constants stay in registers.
template <class Stops>
std::size_t go_through_common_stops(const Stops& noted, const unsigned char* batch, std::size_t stop, std::size_t last,
                                    pass& at, char*& out)
{
    char* line = out;
    bool pending_percent = at.pending_percent;
    const unsigned char* after_last_stop = at.after_last_stop;
    for (; stop != last; ++stop) {
        const unsigned char* const chunk = noted.chunk_at[stop];
        if (pending_percent) [[unlikely]] {
            pending_percent = pending_survives(pending_percent, all_dropped(after_last_stop, chunk));
        }
        if (stop == noted.first_ctrl_z) [[unlikely]] {
            after_last_stop = chunk;  // the pending percent sign is that at its start
            break;
        }
        const __m256i low = load(chunk);
        const __m256i high = load(chunk + 32);
        const std::uint64_t percent = mask_of(equal(low, percent_sign), equal(high, percent_sign));
        const std::uint64_t carriage_return =
            mask_of(equal(low, textio::carriage_return), equal(high, textio::carriage_return));
        if ((carriage_return << 1 & percent) != 0) [[unlikely]] {
            after_last_stop = chunk;
            break;
        }
        const std::uint64_t line_feed = mask_of(equal(low, textio::line_feed), equal(high, textio::line_feed));
        const std::uint64_t offset = offset_at(noted, batch, stop, at.base);
        const std::uint64_t delivered = ~carriage_return;
        // With a percent sign, not only CRs either: the record step need not
        // look for a chunk without any.
        QUIPSCAN_ASSUME(percent != 0 && delivered != 0);
        pending_percent =
            write_chunk_records<format_record_ssse3>(percent, line_feed, delivered, offset, pending_percent, line);
        after_last_stop = chunk + chunk_size;
    }
    at.pending_percent = pending_percent;
    at.after_last_stop = after_last_stop;
    out = line;
    return stop;
}

// The walk: the bitmasks of each stop, from the offset and
// pending percent sign at its start. Returns true at the Ctrl-Z that ends
// the text.
template <class Stops>
bool go_through_stops(const Stops& noted, const unsigned char* batch, pass& at, textio::line_sink& lines)
{
    std::size_t stop = 0;
    while (stop != noted.count) {
        // Space for the records of as many stops as fit without a write, or
        // of one where every line is written out at once.
        char* out = textio::begin_lines(lines, most_chunk_records);
        const std::size_t fit = textio::space_for_lines(lines) / most_chunk_records;
        const std::size_t left = noted.count - stop;
        const std::size_t last = stop + (fit == 0 ? 1 : fit < left ? fit : left);
        stop = go_through_common_stops(noted, batch, stop, last, at, out);
        textio::end_lines(lines, out);
        if (stop == last) {
            continue;
        }
        // A stop with a Ctrl-Z or a CR inside a run of percent signs: the
        // whole rule, byte by byte where it must.
        const unsigned char* const chunk = noted.chunk_at[stop];
        scan_state at_chunk = {offset_at(noted, batch, stop, at.base), at.pending_percent};
        if (scan_chunk<format_record_ssse3>(classify_avx2(chunk), ~std::uint64_t{0}, chunk, at_chunk, lines)) {
            return true;
        }
        at.pending_percent = at_chunk.pending_percent;
        at.after_last_stop = chunk + chunk_size;
        ++stop;
    }
    return false;
}

// After the full chunks of a block, from bytes to full_end, with the
// stops of the last batch gone through: the state at full_end, from that
// at bytes, then the bytes left over. Returns true when a Ctrl-Z among those
// ends the text.
bool finish_block(const unsigned char* bytes, const unsigned char* full_end, std::size_t size,
                  std::int64_t line_ends_less_crs, pass at, scan_state& state, textio::line_sink& lines)
{
    if (at.pending_percent) {
        at.pending_percent = pending_survives(at.pending_percent, all_dropped(at.after_last_stop, full_end));
    }
    // Every byte counts once, every LF once more, every CR not at all.
    state = {state.offset +
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(full_end - bytes) + line_ends_less_crs),
             at.pending_percent};
    return scan_tail<classify_avx2, format_record_ssse3>(full_end, size % chunk_size, state, lines);
}

}  // namespace

bool scan_block_avx2(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines)
{
    const unsigned char* const full_end = bytes + size / chunk_size * chunk_size;
    // The offset at any chunk is that at the start, plus its distance from
    // the start, plus the LFs less the CRs before it.
    const std::uint64_t origin = state.offset - reinterpret_cast<std::uintptr_t>(bytes);
    std::int64_t line_ends_less_crs = 0;
    pass at = {state.pending_percent, bytes, 0};
    block_stops& noted = this_threads_stops();
    for (const unsigned char* batch = bytes; batch != full_end;) {
        const std::size_t chunks_left = static_cast<std::size_t>(full_end - batch) / chunk_size;
        const unsigned char* const batch_end =
            batch + chunk_size * (chunks_left < block_stops::most ? chunks_left : block_stops::most);
        line_ends_less_crs = note_stops(batch, batch_end, line_ends_less_crs, origin, noted);
        if (go_through_stops(noted, batch, at, lines)) {
            return true;
        }
        batch = batch_end;
    }
    return finish_block(bytes, full_end, size, line_ends_less_crs, at, state, lines);
}

// size is at most max_segment_size, which the stops have space for.
text_count note_segment_avx2(const unsigned char* bytes, std::size_t size, segment_notes& notes)
{
    QUIPSCAN_CHECK(size <= max_segment_size);
    // The whole segment is one batch, noted from a stored offset of 0.
    const std::size_t full = size / chunk_size * chunk_size;
    segment_stops& noted = *new (notes.storage) segment_stops;  // trivial: nothing is written
    const std::int64_t line_ends_less_crs =
        note_stops(bytes, bytes + full, 0, 0 - reinterpret_cast<std::uintptr_t>(bytes), noted);
    if (noted.first_ctrl_z != noted.count) {
        // The text ends in that stop's chunk.
        const unsigned char* const chunk = noted.chunk_at[noted.first_ctrl_z];
        const auto before = static_cast<std::int64_t>(offset_at(noted, bytes, noted.first_ctrl_z, 0)) - (chunk - bytes);
        return finish_text_count(bytes, chunk, chunk_size, before);
    }
    return finish_text_count(bytes, bytes + full, size - full, line_ends_less_crs);
}

text_count count_text_avx2(const unsigned char* bytes, std::size_t size)
{
    const unsigned char* const start = bytes;
    std::int64_t total = 0;
    // A lane moves by at most one a load, so within a group of loads it
    // stays within group_chunks * 2 of its bias.
    for (; size >= group_bytes; bytes += group_bytes, size -= group_bytes) {
        __m256i lanes = _mm256_set1_epi8(lane_bias);
        __m256i ctrl_z = _mm256_setzero_si256();
        for (std::size_t i = 0; i < group_bytes; i += 32) {
            const __m256i loaded = load(bytes + i);
            lanes = _mm256_add_epi8(lanes, line_end_steps(loaded));
            ctrl_z = _mm256_or_si256(ctrl_z, equal(loaded, textio::ctrl_z));
        }
        if (_mm256_testz_si256(ctrl_z, ctrl_z) == 0) {
            return finish_text_count(start, bytes, group_bytes, total);  // the text ends in this group
        }
        total += lane_sum(lanes);
    }
    return finish_text_count(start, bytes, size, total);
}

bool scan_noted_avx2(const unsigned char* bytes, std::size_t size, const segment_notes& notes, scan_state& state,
                     textio::line_sink& lines)
{
    const segment_stops& noted = *std::launder(reinterpret_cast<const segment_stops*>(notes.storage));
    // The stops were noted from a stored offset of 0 at bytes: the notes
    // stay as they are, for any start.
    pass at = {state.pending_percent, bytes, state.offset};
    if (go_through_stops(noted, bytes, at, lines)) {
        return true;
    }
    return finish_block(bytes, bytes + size / chunk_size * chunk_size, size, noted.line_ends_less_crs, at, state,
                        lines);
}

}  // namespace builder
