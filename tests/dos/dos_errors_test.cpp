// The DOS program's words for DOS's error codes: every code that reading,
// writing, moving the file pointer and asking a handle's device information
// can return on DOS 2 to 6, and the critical errors of a floppy disk or a
// printer, have words of their own; any other code its number.
#include <gtest/gtest.h>

#include <string>

#include "platform/dos_errors.h"

namespace {

TEST(DosErrors, EveryCodeTheCallsReturnHasWords)
{
    const struct {
        int code;
        const char* words;
    } cases[] = {
        {0x01, "function not supported by this DOS"},
        {0x05, "access denied"},
        {0x06, "the handle is not open"},
        {0x08, "not enough memory"},
        {0x0c, "invalid access mode"},
        {0x0d, "invalid data"},
        {0x13, "the disk is write-protected"},
        {0x15, "the drive is not ready"},
        {0x17, "data error on the disk"},
        {0x19, "seek error on the disk"},
        {0x1b, "sector not found"},
        {0x1c, "the printer is out of paper"},
        {0x1d, "write fault"},
        {0x1e, "read fault"},
        {0x1f, "general failure of the device"},
        {0x20, "sharing violation"},
        {0x21, "lock violation"},
        {0x22, "invalid disk change"},
        {platform::dos::disk_full_code, "the disk is full"},
        {0x53, "failed at the critical-error prompt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(platform::dos::error_text(c.code)), c.words) << c.code;
    }
    for (int code = 0x01; code <= 0x24; ++code) {
        if (code != 0x07 && code != 0x09 && code != 0x0a && code != 0x0b && code != 0x0e && code != 0x10 &&
            code != 0x11 && code != 0x12) {
            EXPECT_NE(std::string(platform::dos::error_text(code)).rfind("DOS error", 0), 0U) << code;
        }
    }
    EXPECT_EQ(std::string(platform::dos::error_text(0x7f)), "DOS error 7Fh");
}

}  // namespace
