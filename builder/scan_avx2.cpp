// The block scanner for x86-64 processors with AVX2: compiled for that
// instruction set alone and run only where the processor has it.
#include <immintrin.h>

#include <cstdint>

#include "builder/scan_chunk.h"
#include "builder/scan_wide.h"

namespace builder {

namespace {

std::uint64_t equal_bytes(__m256i low, __m256i high, unsigned char c)
{
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(c));
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
    return (std::uint64_t{high_bits} << 32) | low_bits;
}

chunk_masks classify_avx2(const unsigned char* bytes)
{
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    return {equal_bytes(low, high, percent_sign), equal_bytes(low, high, textio::line_feed),
            equal_bytes(low, high, textio::carriage_return), equal_bytes(low, high, textio::end_of_text)};
}

}  // namespace

bool scan_block_avx2(const unsigned char* bytes, std::size_t size, scan_state& state)
{
    return scan_bytes<classify_avx2>(bytes, size, state);
}

}  // namespace builder
