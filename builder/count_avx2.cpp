// Counting the text of a segment 32 bytes at a time, for its effect:
// compiled for AVX2 alone and run only where the processor has it.
#include <immintrin.h>

#include <algorithm>

#include "builder/segment_effect.h"
#include "textio/text_rules.h"

namespace builder {

text_count count_text_avx2(const unsigned char* bytes, std::size_t size)
{
    const unsigned char* const start = bytes;
    const __m256i line_feed = _mm256_set1_epi8(static_cast<char>(textio::line_feed));
    const __m256i carriage_return = _mm256_set1_epi8(static_cast<char>(textio::carriage_return));
    const __m256i end_of_text = _mm256_set1_epi8(static_cast<char>(textio::end_of_text));
    std::int64_t total = 0;
    while (size >= 32) {
        // Equal bytes are -1, so subtracting them counts them; a byte lane
        // counts up to 255 before it would carry.
        const std::size_t vectors = std::min<std::size_t>(size / 32, 255);
        __m256i line_feeds = _mm256_setzero_si256();
        __m256i carriage_returns = _mm256_setzero_si256();
        __m256i ctrl_z = _mm256_setzero_si256();
        for (std::size_t i = 0; i < vectors; ++i) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * i));
            line_feeds = _mm256_sub_epi8(line_feeds, _mm256_cmpeq_epi8(v, line_feed));
            carriage_returns = _mm256_sub_epi8(carriage_returns, _mm256_cmpeq_epi8(v, carriage_return));
            ctrl_z = _mm256_or_si256(ctrl_z, _mm256_cmpeq_epi8(v, end_of_text));
        }
        if (_mm256_testz_si256(ctrl_z, ctrl_z) == 0) {
            return finish_text_count(start, bytes, 32 * vectors, total);  // the text ends in these vectors
        }
        const __m256i sums = _mm256_sub_epi64(_mm256_sad_epu8(line_feeds, _mm256_setzero_si256()),
                                              _mm256_sad_epu8(carriage_returns, _mm256_setzero_si256()));
        const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        total += _mm_cvtsi128_si64(pairs) + _mm_extract_epi64(pairs, 1);
        bytes += 32 * vectors;
        size -= 32 * vectors;
    }
    return finish_text_count(start, bytes, size, total);
}

}  // namespace builder
