// The block scanner for x86-64 processors with AVX2: compiled for that
// instruction set alone and run only where the processor has it.
//
// Chunks that hold no percent sign and no Ctrl-Z only move the offset: they
// are skipped 64 bytes at a time, counting LFs less CRs in byte lanes, and
// only the chunks left go through the bitmask pass.
#include <immintrin.h>

#include <cstdint>

#include "builder/scan_chunk.h"
#include "builder/scan_wide.h"

namespace builder {

namespace {

// A lane gains at most two a chunk (one from each half), so a run of this
// many chunks cannot overflow a signed byte.
constexpr std::size_t max_skipped_chunks = 63;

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

std::uint64_t equal_bytes(__m256i low, __m256i high, unsigned char c)
{
    return mask_of(equal(low, c), equal(high, c));
}

chunk_masks classify_avx2(const unsigned char* bytes)
{
    const __m256i low = load(bytes);
    const __m256i high = load(bytes + 32);
    return {equal_bytes(low, high, percent_sign), equal_bytes(low, high, textio::line_feed),
            equal_bytes(low, high, textio::carriage_return), equal_bytes(low, high, textio::end_of_text)};
}

// The sum of the 32 signed byte lanes.
std::int64_t lane_sum(__m256i lanes)
{
    const __m256i biased = _mm256_xor_si256(lanes, _mm256_set1_epi8(static_cast<char>(0x80)));
    const __m256i sums = _mm256_sad_epu8(biased, _mm256_setzero_si256());
    const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return _mm_cvtsi128_si64(pairs) + _mm_extract_epi64(pairs, 1) - 32 * 128;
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

}  // namespace

bool scan_block_avx2(const unsigned char* bytes, std::size_t size, scan_state& state)
{
    scan_state local = state;
    const unsigned char* const end = bytes + size;
    while (static_cast<std::size_t>(end - bytes) >= chunk_size) {
        const std::size_t chunks_left = static_cast<std::size_t>(end - bytes) / chunk_size;
        const unsigned char* const run_start = bytes;
        const unsigned char* const run_end =
            bytes + chunk_size * (chunks_left < max_skipped_chunks ? chunks_left : max_skipped_chunks);
        __m256i line_ends_less_crs = _mm256_setzero_si256();
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        __m256i percent_low = low;
        __m256i percent_high = low;
        for (; bytes != run_end; bytes += chunk_size) {
            low = load(bytes);
            high = load(bytes + 32);
            percent_low = equal(low, percent_sign);
            percent_high = equal(high, percent_sign);
            const __m256i stops =
                _mm256_or_si256(_mm256_or_si256(percent_low, percent_high),
                                _mm256_or_si256(equal(low, textio::end_of_text), equal(high, textio::end_of_text)));
            if (_mm256_testz_si256(stops, stops) == 0) {
                break;
            }
            // Equal lanes are -1: subtract the LFs, add the CRs.
            line_ends_less_crs = _mm256_sub_epi8(
                _mm256_add_epi8(line_ends_less_crs, equal(low, textio::carriage_return)), equal(low, textio::line_feed));
            line_ends_less_crs = _mm256_sub_epi8(
                _mm256_add_epi8(line_ends_less_crs, equal(high, textio::carriage_return)), equal(high, textio::line_feed));
        }
        if (bytes != run_start) {
            // Every byte counts once, every LF once more, every CR not at all.
            local.offset += static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes - run_start) +
                                                       lane_sum(line_ends_less_crs));
            local.pending_percent = local.pending_percent && all_dropped(run_start, bytes);
        }
        if (bytes != run_end) {
            const chunk_masks masks = {mask_of(percent_low, percent_high),
                                       mask_of(equal(low, textio::line_feed), equal(high, textio::line_feed)),
                                       mask_of(equal(low, textio::carriage_return), equal(high, textio::carriage_return)),
                                       mask_of(equal(low, textio::end_of_text), equal(high, textio::end_of_text))};
            if (scan_chunk(masks, ~std::uint64_t{0}, bytes, local)) {
                state = local;
                return true;
            }
            bytes += chunk_size;
        }
    }
    bool ended = false;
    if (bytes != end) {
        unsigned char tail[chunk_size] = {};
        std::memcpy(tail, bytes, static_cast<std::size_t>(end - bytes));
        ended = scan_chunk(classify_avx2(tail), (std::uint64_t{1} << (end - bytes)) - 1, tail, local);
    }
    state = local;
    return ended;
}

}  // namespace builder
