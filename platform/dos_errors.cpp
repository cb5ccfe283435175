// DOS's error codes in words, for the messages of the DOS program.
#include "platform/dos_errors.h"

namespace platform::dos {

const char* error_text(int error)
{
    // The codes 3Fh, 40h, 42h and 44h give on DOS 2 to 6, and those of the
    // critical errors a floppy disk or a printer brings, failed at the prompt.
    switch (error) {
    case 0x01:
        return "function not supported by this DOS";
    case 0x02:
        return "file not found";
    case 0x03:
        return "path not found";
    case 0x04:
        return "too many open files";
    case 0x05:
        return "access denied";
    case 0x06:
        return "the handle is not open";
    case 0x08:
        return "not enough memory";
    case 0x0c:
        return "invalid access mode";
    case 0x0d:
        return "invalid data";
    case 0x0f:
        return "invalid drive";
    case 0x13:
        return "the disk is write-protected";
    case 0x14:
        return "unknown unit";
    case 0x15:
        return "the drive is not ready";
    case 0x16:
        return "unknown command";
    case 0x17:
        return "data error on the disk";
    case 0x18:
        return "bad request structure length";
    case 0x19:
        return "seek error on the disk";
    case 0x1a:
        return "unknown media type";
    case 0x1b:
        return "sector not found";
    case 0x1c:
        return "the printer is out of paper";
    case 0x1d:
        return "write fault";
    case 0x1e:
        return "read fault";
    case 0x1f:
        return "general failure of the device";
    case 0x20:
        return "sharing violation";
    case 0x21:
        return "lock violation";
    case 0x22:
        return "invalid disk change";
    case 0x23:
        return "FCB unavailable";
    case 0x24:
        return "sharing buffer overflow";
    case disk_full_code:
        return "the disk is full";
    case 0x32:
        return "network request not supported";
    case 0x53:
        return "failed at the critical-error prompt";
    case no_error_code:
        return "DOS failed it without an error code";
    case device_short_code:
        return "the device took only part of the write";
    case device_failed_code:
        return "the device failed";
    default: {
        // Any other code by its number, in the form DOS's manuals list it.
        static char text[] = "DOS error 00h";
        text[10] = "0123456789ABCDEF"[error >> 4 & 0xf];
        text[11] = "0123456789ABCDEF"[error & 0xf];
        return text;
    }
    }
}

}  // namespace platform::dos
