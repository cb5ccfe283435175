// The choice of the pass, made once per run.
#pragma once

#include "builder/rule/state.h"

namespace builder {

// The pass the program runs: in segments on every core when standard input
// is a regular file large enough for it to pay and standard output is
// collected, else the stream. Without threads (DOS), the stream.
void scan_text(scan_state& state);

}  // namespace builder
