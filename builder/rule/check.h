// The program's own assertions, on rules a caller must keep. The test
// builds check them (QUIPSCAN_CHECKS) and end the run at once when one is
// broken; the release builds leave QUIPSCAN_CHECK out and take a
// QUIPSCAN_ASSUME as given, for the compiler to build on.
#pragma once

#if QUIPSCAN_CHECKS

namespace builder {

// Says which rule was broken where, on standard error, and aborts. Out of
// line and compiled for any processor, whatever the caller's instructions.
[[noreturn]] void check_failed(const char* rule, const char* file, int line);

}  // namespace builder

#define QUIPSCAN_CHECK(rule) ((rule) ? void(0) : ::builder::check_failed(#rule, __FILE__, __LINE__))
#define QUIPSCAN_ASSUME(rule) QUIPSCAN_CHECK(rule)

#else

#define QUIPSCAN_CHECK(rule) void(0)
#define QUIPSCAN_ASSUME(rule) ((rule) ? void(0) : __builtin_unreachable())

#endif
