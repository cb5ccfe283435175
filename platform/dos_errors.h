// DOS's error codes in words: those that int 21h's 3Fh, 40h, 42h and 44h
// return on DOS 2 to 6, and those of the critical errors that a floppy
// disk or a printer brings, failed at the prompt.
#pragma once

namespace platform::dos {

// DOS 4 and later give this extended error code for a full disk, which a
// write that DOS cuts short without an error means on every DOS.
inline constexpr int disk_full_code = 0x27;

// The words for error; "DOS error 1Fh" and the like for a code without.
const char* error_text(int error);

}  // namespace platform::dos
