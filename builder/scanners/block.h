// The block scanners, one per instruction set, all giving the same result.
#pragma once

#include <cstddef>

#include "builder/rule/state.h"
#include "textio/line_sink.h"

namespace builder {

// Scans size raw bytes of standard input, putting the records in lines;
// returns true when a Ctrl-Z among them ended the text.
using block_scanner = bool (*)(const unsigned char* bytes, std::size_t size, scan_state& state,
                               textio::line_sink& lines);

bool scan_block_portable(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines);
// By one look at each byte, its class from a table (lookup.cpp).
bool scan_block_lookup(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines);
#if QUIPSCAN_HAVE_AVX2
bool scan_block_avx2(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines);
// Whether this processor has what scan_block_avx2 is compiled for.
bool avx2_runs();
#endif

}  // namespace builder
