// DOS's error codes in words: those that int 21h's 3Fh, 40h, 42h and 44h
// return on DOS 2 to 6, and those of the critical errors that a floppy
// disk or a printer brings, failed at the prompt.
#pragma once

namespace platform::dos {

// DOS 4 and later give this extended error code for a full disk, which a
// write that DOS cuts short without an error means on every DOS.
inline constexpr int disk_full_code = 0x27;

// Codes of the program's own, past DOS's byte: a call DOS failed without
// an error code (carry set, AX 0); a write that a device, not a disk, cut
// short; a write to a device that failed with code 8, DOS's "not enough
// memory", which a device without its hardware (DOSBox's AUX) leaves.
inline constexpr int no_error_code = 0x100;
inline constexpr int device_short_code = 0x101;
inline constexpr int device_failed_code = 0x102;

// The words for error; "DOS error 1Fh" and the like for a code without.
const char* error_text(int error);

}  // namespace platform::dos
