/*
 * Hands standard input to a block scanner one buffered block at a time, with state carrying the
 * offset and any pending percent sign across, until the input or its text ends.
 */
#include "builder/passes/stream.h"

#include <cstring>

#include "builder/scanners/table.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace builder {

void scan_text_blocks(scan_state& state, block_scanner scan_block)
{
    using textio::text_input;
    textio::line_sink& lines = textio::standard_output_lines();
    while (text_input.next != text_input.end || textio::refill_text_input()) {
        const auto size = static_cast<std::size_t>(text_input.end - text_input.next);
        if (scan_block(text_input.next, size, state, lines)) {
            // The first Ctrl-Z of the block is the one that ended the text.
            const void* const ctrl_z = std::memchr(text_input.next, textio::ctrl_z, size);
            textio::end_text_input(ctrl_z != nullptr ? static_cast<const unsigned char*>(ctrl_z) + 1 : text_input.end);
            return;
        }
        // Marks the whole block as used, so that the loop refills instead of scanning the same
        // bytes again.
        text_input.next = text_input.end;
    }
}

void scan_text_wide(scan_state& state)
{
    scan_text_blocks(state, best_scanner().scan_block);
}

}  // namespace builder
