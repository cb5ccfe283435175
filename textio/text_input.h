// Standard input as DOS text: the raw bytes in blocks, CRs removed, the text
// ended by the end of the data or by the first Ctrl-Z.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/text_rules.h"

namespace textio {

inline constexpr int end_of_input = -1;

struct input_stream {
    const unsigned char* next;  // the unread raw bytes of the current block
    const unsigned char* end;
    bool ended;             // final: end of the data, a Ctrl-Z, or a read failure
    int error;              // the code of the read failure that ended the input, or 0
    std::size_t read_size;  // how much a read asks for, decided at the first: 0 until then
    // The code of the failure to leave standard input's file offset where
    // the text ended, or 0: after the records, a failure of its own.
    int offset_error;
};

extern input_stream text_input;

// Reads the next block once the current one is used up. Returns false, with
// the input ended, when no more raw bytes come.
bool refill_text_input();

// Ends the text at a Ctrl-Z of the current block, after_ctrl_z being the
// byte after it: nothing more is read or delivered, and the file offset of
// standard input, where it has one, is left just past the Ctrl-Z; where the
// system cannot tell or move it, offset_error says so.
void end_text_input(const unsigned char* after_ctrl_z);

inline int next_char()
{
    for (;;) {
        while (text_input.next != text_input.end) {
            const unsigned char byte = *text_input.next++;
            switch (fate_of(byte)) {
            case byte_fate::delivered:
                return byte;
            case byte_fate::dropped:
                break;
            case byte_fate::ends_text:
                end_text_input(text_input.next);
                return end_of_input;
            }
        }
        if (!refill_text_input()) {
            return end_of_input;
        }
    }
}

}  // namespace textio
