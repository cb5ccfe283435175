/*
 * Passes characters one by one from next_char to take_char, whose state keeps an unpaired percent
 * sign between calls.
 */
#include "builder/rule/plain_pass.h"

#include "textio/text_input.h"
#include "textio/text_output.h"

namespace builder {

void scan_text_plain(scan_state& state)
{
    textio::line_sink& lines = textio::standard_output_lines();
    for (int c = textio::next_char(); c != textio::end_of_input; c = textio::next_char()) {
        take_char(state, static_cast<unsigned char>(c), lines);
    }
}

}  // namespace builder
