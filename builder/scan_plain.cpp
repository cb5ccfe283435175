/*
 * Feeds the input to take_char one character at a time until next_char returns end_of_input.
 */
#include "builder/scan.h"

#include "textio/text_input.h"

namespace builder {

void scan_text_plain(scan_state& state)
{
    for (int c = textio::next_char(); c != textio::end_of_input; c = textio::next_char()) {
        take_char(state, static_cast<unsigned char>(c));
    }
}

}  // namespace builder
