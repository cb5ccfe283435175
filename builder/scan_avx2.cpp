// The block scanner for x86-64 processors with AVX2: compiled for that
// instruction set alone and run only where the processor has it.
//
// Chunks that hold no percent sign and no Ctrl-Z only move the offset: the
// LFs less the CRs are counted in byte lanes for all chunks, and only the
// chunks with a percent sign or a Ctrl-Z go through the bitmask pass. They
// are noted first and gone through afterwards, so that no branch depends
// on where in the text the separators fall.
#include <immintrin.h>

#include <cstdint>

#include "builder/scan_chunk.h"
#include "builder/scan_wide.h"

namespace builder {

namespace {

// A lane moves by at most two a chunk (one from each half), so a group of
// this many chunks cannot overflow a signed byte.
constexpr std::size_t group_chunks = 63;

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
            mask_of(equal(low, textio::end_of_text), equal(high, textio::end_of_text))};
}

// The sum of the 32 signed byte lanes.
std::int64_t lane_sum(__m256i lanes)
{
    const __m256i biased = _mm256_xor_si256(lanes, _mm256_set1_epi8(static_cast<char>(0x80)));
    const __m256i sums = _mm256_sad_epu8(biased, _mm256_setzero_si256());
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

// The chunks of a batch that hold a percent sign or a Ctrl-Z, as the first
// pass notes them: where each is, and the LFs less the CRs before it.
struct stops {
    static constexpr std::size_t most = 8 * group_chunks;
    __m256i lanes_at[most];        // those of its group, still in byte lanes
    std::int64_t groups_at[most];  // those of the groups before
    std::uint32_t chunk_at[most];  // its number from the start of the block
    std::size_t count;
};

// The first pass over up to stops::most chunks from bytes: without a branch
// on the bytes. Returns the LFs less the CRs of all of them.
std::int64_t note_stops(const unsigned char* start, const unsigned char* bytes, const unsigned char* batch_end,
                        std::int64_t line_ends_less_crs, stops& noted)
{
    std::size_t count = 0;
    auto chunk_number = static_cast<std::uint32_t>(static_cast<std::size_t>(bytes - start) / chunk_size);
    while (bytes != batch_end) {
        const std::size_t group_left = static_cast<std::size_t>(batch_end - bytes) / chunk_size;
        const unsigned char* const group_end =
            bytes + chunk_size * (group_left < group_chunks ? group_left : group_chunks);
        __m256i lanes = _mm256_setzero_si256();
        for (; bytes != group_end; bytes += chunk_size, ++chunk_number) {
            const __m256i low = load(bytes);
            const __m256i high = load(bytes + 32);
            const __m256i stop_bytes =
                _mm256_or_si256(_mm256_or_si256(equal(low, percent_sign), equal(high, percent_sign)),
                                _mm256_or_si256(equal(low, textio::end_of_text), equal(high, textio::end_of_text)));
            noted.lanes_at[count] = lanes;
            noted.groups_at[count] = line_ends_less_crs;
            noted.chunk_at[count] = chunk_number;
            count += static_cast<std::size_t>(_mm256_testz_si256(stop_bytes, stop_bytes) == 0);
            // Equal lanes are -1: subtract the LFs, add the CRs.
            lanes = _mm256_sub_epi8(_mm256_add_epi8(lanes, equal(low, textio::carriage_return)),
                                    equal(low, textio::line_feed));
            lanes = _mm256_sub_epi8(_mm256_add_epi8(lanes, equal(high, textio::carriage_return)),
                                    equal(high, textio::line_feed));
        }
        line_ends_less_crs += lane_sum(lanes);
    }
    noted.count = count;
    return line_ends_less_crs;
}

// The second pass: the bitmask pass over each stop, from the offset and
// pending percent sign at its start. Returns true at the Ctrl-Z that ends
// the text.
bool go_through_stops(const unsigned char* start, std::uint64_t start_offset, const stops& noted, bool& pending_percent,
                      const unsigned char*& after_last_stop)
{
    for (std::size_t stop = 0; stop < noted.count; ++stop) {
        const std::size_t distance = std::size_t{noted.chunk_at[stop]} * chunk_size;
        const unsigned char* const chunk = start + distance;
        if (pending_percent && after_last_stop != chunk) [[unlikely]] {
            pending_percent = all_dropped(after_last_stop, chunk);
        }
        const std::uint64_t offset = start_offset + distance +
                                     static_cast<std::uint64_t>(noted.groups_at[stop] + lane_sum(noted.lanes_at[stop]));
        const __m256i low = load(chunk);
        const __m256i high = load(chunk + 32);
        const __m256i ends = _mm256_or_si256(equal(low, textio::end_of_text), equal(high, textio::end_of_text));
        const std::uint64_t percent = mask_of(equal(low, percent_sign), equal(high, percent_sign));
        const std::uint64_t carriage_return =
            mask_of(equal(low, textio::carriage_return), equal(high, textio::carriage_return));
        const std::uint64_t line_feed = mask_of(equal(low, textio::line_feed), equal(high, textio::line_feed));
        if (_mm256_testz_si256(ends, ends) != 0 && (carriage_return << 1 & percent) == 0) [[likely]] {
            // The common stop: whole, no Ctrl-Z, no CR inside a run; the
            // offset after it is not needed, the lanes have it.
            const std::uint64_t delivered = textio::fate_of_chunk(~std::uint64_t{0}, carriage_return, 0).delivered;
            pending_percent =
                put_chunk_records<format_record_ssse3>(percent, line_feed, delivered, offset, pending_percent);
        } else {
            scan_state at_chunk = {offset, pending_percent};
            if (scan_chunk<format_record_ssse3>(classify_avx2(chunk), ~std::uint64_t{0}, chunk, at_chunk)) {
                return true;
            }
            pending_percent = at_chunk.pending_percent;
        }
        after_last_stop = chunk + chunk_size;
    }
    return false;
}

}  // namespace

bool scan_block_avx2(const unsigned char* bytes, std::size_t size, scan_state& state)
{
    const unsigned char* const start = bytes;
    const unsigned char* const full_end = bytes + size / chunk_size * chunk_size;
    // The offset at any chunk is that at the start, plus its distance from
    // the start, plus the LFs less the CRs before it.
    std::int64_t line_ends_less_crs = 0;
    bool pending_percent = state.pending_percent;
    const unsigned char* after_last_stop = start;
    stops noted;
    while (bytes != full_end) {
        const std::size_t chunks_left = static_cast<std::size_t>(full_end - bytes) / chunk_size;
        const unsigned char* const batch_end =
            bytes + chunk_size * (chunks_left < stops::most ? chunks_left : stops::most);
        line_ends_less_crs = note_stops(start, bytes, batch_end, line_ends_less_crs, noted);
        if (go_through_stops(start, state.offset, noted, pending_percent, after_last_stop)) {
            return true;
        }
        bytes = batch_end;
    }
    if (pending_percent && after_last_stop != full_end) {
        pending_percent = all_dropped(after_last_stop, full_end);
    }
    // Every byte counts once, every LF once more, every CR not at all.
    state = {state.offset +
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(full_end - start) + line_ends_less_crs),
             pending_percent};
    return scan_tail<classify_avx2, format_record_ssse3>(full_end, size % chunk_size, state);
}

}  // namespace builder
