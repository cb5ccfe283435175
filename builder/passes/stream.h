// The stream: standard input read block by block, each block scanned
// whole. Every kind of standard input can be read so.
#pragma once

#include "builder/rule/state.h"
#include "builder/scanners/block.h"

namespace builder {

// Scans standard input to the end of its text, block by block, writing the
// records to standard output.
void scan_text_blocks(scan_state& state, block_scanner scan_block);

// The same with the fastest scanner this processor runs.
void scan_text_wide(scan_state& state);

}  // namespace builder
