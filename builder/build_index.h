#pragma once

#include "builder/choose_pass.h"
#include "builder/rule/state.h"

namespace builder {

using text_scanner = void (*)(scan_state&);

// The whole run: refuses any argument with the usage text (status 1), or
// writes the hash file of the cookie file on standard input (status 0).
// argument_count counts the program's own name, so 1 means no argument.
[[noreturn]] void build_index(int argument_count, text_scanner scan = scan_text);

}  // namespace builder
