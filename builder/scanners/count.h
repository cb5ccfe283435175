// The first step over a segment: its text counted, before the state at
// its start is known.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/text_rules.h"

namespace builder {

// The text among some raw bytes: those before the first Ctrl-Z.
struct text_count {
    std::size_t size;                  // its bytes
    std::int64_t line_feeds_less_crs;  // its LFs less its CRs
};

// Counts the text among size raw bytes, a word at a time.
text_count count_text_portable(const unsigned char* bytes, std::size_t size);

// The end of a count, a byte at a time: size bytes from bytes on, which
// follow total LFs less CRs of text from start. For the bytes a counter's
// words leave over, and for the words in which the text ends.
[[gnu::always_inline]] inline text_count finish_text_count(const unsigned char* start, const unsigned char* bytes,
                                                           std::size_t size, std::int64_t total)
{
    for (; size > 0 && *bytes != textio::ctrl_z; --size, ++bytes) {
        total += (*bytes == textio::line_feed) - (*bytes == textio::carriage_return);
    }
    return {static_cast<std::size_t>(bytes - start), total};
}

}  // namespace builder
