// A call of DOS through int 21h, for the DOS programs: the function in AH
// (and AL), its arguments in BX, CX and DX. DOS sets the carry flag on
// failure, with its error code in AX; the carry alone says it failed.
#pragma once

#include <cstdint>

#include "platform/dos_errors.h"

namespace platform::dos {

struct registers {
    std::uint16_t ax;
    std::uint16_t bx;
    std::uint16_t cx;
    std::uint16_t dx;
};

// Returns false when DOS sets the carry flag, r.ax then its error code
// (no_error_code for 0). DOS itself keeps the upper halves of the 32-bit
// registers, which the compiler's code holds values in; a resident program
// or driver written for the 80386 need not: those it may hold across the
// call are kept on the stack (the four given are the call's own). Nor need
// it give the direction flag back clear, which the string instructions
// after the call take for granted: it is cleared.
inline bool call(registers& r)
{
    bool failed = false;
    asm volatile("pushl %%esi\n\t"
                 "pushl %%edi\n\t"
                 "pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "cld\n\t"
                 "popl %%ebp\n\t"
                 "popl %%edi\n\t"
                 "popl %%esi"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(failed)
                 :
                 : "memory");
    if (failed && r.ax == 0) {
        r.ax = static_cast<std::uint16_t>(no_error_code);
    }
    return !failed;
}

// A near address in the program's one segment, as DS:DX wants it.
inline std::uint16_t near_address(const void* p)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace platform::dos
