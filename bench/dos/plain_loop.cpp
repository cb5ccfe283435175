// PLAIN.COM, the yardstick of the DOS benchmark: the index built the plain
// way, one character at a time over reads of 512 bytes, with a 32-bit
// counter and a buffer of records written out 8 KiB at a time, as a DOS
// filter of the time would do it. No argument check and no error handling:
// it is only timed.
#include <cstdint>

#include "platform/dos_call.h"

namespace {

using platform::dos::call;
using platform::dos::near_address;
using dos_registers = platform::dos::registers;

unsigned char block[512];
char records[8192 + 16];
unsigned used = 0;

void write_out()
{
    dos_registers r = {0x4000, 1, static_cast<std::uint16_t>(used), near_address(records)};
    call(r);
    used = 0;
}

void put_record(std::uint32_t value)
{
    int digits = 6;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
        records[used++] = "0123456789abcdef"[value >> (4 * i) & 0xf];
    }
    records[used++] = '\r';
    records[used++] = '\n';
    if (used >= 8192) {
        write_out();
    }
}

}  // namespace

int main(int, char**)
{
    put_record(0);
    std::uint32_t offset = 0;
    bool pending = false;
    for (;;) {
        dos_registers r = {0x3f00, 0, sizeof block, near_address(block)};
        if (!call(r) || r.ax == 0) {
            break;
        }
        const unsigned count = r.ax;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char c = block[i];
            if (c == '\r') {
                continue;
            }
            if (c == 0x1a) {
                goto end;
            }
            if (c == '\n') {
                ++offset;
            }
            if (c == '%') {
                if (pending) {
                    put_record(offset + 3);
                }
                pending = !pending;
            } else {
                pending = false;
            }
            ++offset;
        }
    }
end:
    write_out();
    return 0;
}
