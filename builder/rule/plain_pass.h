// The plain pass: the rule applied one character at a time, the reference
// for every faster pass.
#pragma once

#include "builder/rule/state.h"

namespace builder {

// Scans standard input to the end of its text through next_char, writing
// the records to standard output.
void scan_text_plain(scan_state& state);

}  // namespace builder
