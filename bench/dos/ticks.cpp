// TICKS.COM: writes the BIOS tick count (18.2 a second, at 0040:006Ch) to
// standard output in decimal and CR LF, for the DOS benchmark to time the
// programs run between two of them from inside DOS.
#include <cstdint>

#include "platform/dos_call.h"

int main(int, char**)
{
    std::uint32_t ticks = 0;
    asm volatile("pushw %%es\n\t"
                 "movw $0x40, %%ax\n\t"
                 "movw %%ax, %%es\n\t"
                 "movl %%es:0x6c, %0\n\t"
                 "popw %%es"
                 : "=r"(ticks)
                 :
                 : "eax");
    char text[12];
    int at = sizeof text;
    text[--at] = '\n';
    text[--at] = '\r';
    do {
        text[--at] = static_cast<char>('0' + ticks % 10);
        ticks /= 10;
    } while (ticks != 0);
    platform::dos::registers r = {0x4000, 1, static_cast<std::uint16_t>(sizeof text - at),
                                  platform::dos::near_address(text + at)};
    platform::dos::call(r);
    return 0;
}
