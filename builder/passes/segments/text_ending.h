// How the text ends in a segment, if it does: decided once, as the
// segment is read and counted, and handed to the text input once the
// segment is written out, by the writer alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/scanners/count.h"

namespace builder {

struct text_ending {
    enum class cause {
        none,          // the text goes on past the segment
        ctrl_z,        // a Ctrl-Z in it
        end_of_file,   // the file gave fewer bytes than its size at the start had
        read_failure,  // a read failed: the bytes before it are text, as a stream reads them
    };
    cause by = cause::none;
    std::uint64_t offset_after = 0;  // the file offset just past the last byte the text used
    int error = 0;                   // the failed read's

    constexpr bool ends_text() const { return by != cause::none; }
};

// How a segment of size bytes from offset ends the text, when size_read of
// them were read before the data ended or a read failed with error (0 for
// none), and counted is the text among them. A Ctrl-Z among the bytes read
// ends the text before any failure after it.
text_ending ending_of(std::uint64_t offset, std::size_t size, std::size_t size_read, int error,
                      const text_count& counted);

// Leaves the text input as ending says: ended, at the failure's error or
// with standard input's file offset just past the text. False when the
// text has not ended.
bool end_text_input_at(const text_ending& ending);

}  // namespace builder
