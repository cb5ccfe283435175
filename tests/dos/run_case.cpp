// RUNCASE.COM, the DOS side of the DOS tests: what COMMAND.COM cannot do.
//
//     RUNCASE NAME FLAGS [TAIL]
//
// puts files onto the standard handles as FLAGS says, starts QUIPSCAN.COM
// with the rest of the command line as its command tail, and writes to
// NAME.RES how it ended and where standard input's file pointer stands:
// "TYPE CODE OFFSET" in decimal and CR LF (TYPE 0 for a normal end).
//
//     i  NAME.IN, read-only, on handle 0
//     o  NAME.OUT, created, on handle 1      n  the device NUL on handle 1
//     r  NAME.OUT, read-only, on handle 1    e  NAME.ERR, created, on handle 2
//     c  handle 1 closed                     z  handle 0 closed
//     f  D:NAME.OUT, created, on handle 1 (the batch mounts a small disk as D:)
//     m  only 32 KiB of memory left for quipscan
//     d  NAME.IN, read-write, on handle 0 and, duplicated (46h), on handle 1
//     x  NO386.COM run instead of QUIPSCAN.COM: its processor test says no
//     p  PLAIN.COM run instead of QUIPSCAN.COM: its main returns
//     g  handle 0's file pointer moved to 2 GiB + 1000 first, from where it is
//     h  handle 0's file pointer moved to 4 GiB - 64 first, from where it is
//     u  the device NUL on handle 0          a  the device AUX on handle 1
//
// and how int 21h behaves for quipscan, as behind a careless resident
// program that hooks it:
//
//     D  every call returns with the direction flag set
//     W  every write (40h) fails: carry set, AX 0
//     R  every read (3Fh) fails: carry set, AX 0
//     I  the device information (4400h) of handle 0 fails: carry set, AX 6
//     J  the device information (4400h) of handle 1 fails: carry set, AX 0
//     P  every move of a file pointer (42h) fails: carry set, AX 6
//
// Any failure of its own ends it with status 255 and no NAME.RES.
#include <cstdint>

#include "platform/dos_call.h"

extern "C" {
extern const unsigned char psp[256];
extern char program_paragraphs[];
[[gnu::used]] std::uint32_t exec_saved_stack = 0;
// The careless resident program: the flag it plays (D, W, R, I, J or P, 0 for none)
// and DOS's own int 21h, offset then segment, which it calls.
[[gnu::used]] std::uint8_t careless_flag = 0;
[[gnu::used]] std::uint16_t dos_int21[2] = {};
}

// The careless int 21h. Entered as an interrupt (FLAGS, CS, IP on the
// stack); it returns with lret 2, so that the flags it leaves are the
// caller's, as a handler that passes DOS's carry on does.
extern "C" [[gnu::naked]] void careless_int21()
{
    asm(R"(
        cmpb $'W', %cs:careless_flag
        jne 1f
        cmpb $0x40, %ah
        je 4f
    1:  cmpb $'R', %cs:careless_flag
        jne 5f
        cmpb $0x3f, %ah
        je 4f
    5:  cmpb $'I', %cs:careless_flag
        jne 6f
        cmpw $0x4400, %ax
        jne 6f
        cmpw $0, %bx
        je 7f
    6:  cmpb $'J', %cs:careless_flag
        jne 8f
        cmpw $0x4400, %ax
        jne 8f
        cmpw $1, %bx
        je 4f
    8:  cmpb $'P', %cs:careless_flag
        jne 2f
        cmpb $0x42, %ah
        je 7f
    2:  pushfw
        lcallw *%cs:dos_int21
        cmpb $'D', %cs:careless_flag
        jne 3f
        std
    3:  lretw $2
    4:  xorw %ax, %ax
        stc
        lretw $2
    7:  movw $6, %ax
        stc
        lretw $2
    )");
}

namespace {

using platform::dos::call;
using platform::dos::near_address;
using dos_registers = platform::dos::registers;

std::uint16_t code_segment()
{
    std::uint16_t segment = 0;
    asm("movw %%cs, %0" : "=r"(segment));
    return segment;
}

[[noreturn]] void end(std::uint8_t status)
{
    asm volatile("int $0x21" : : "a"(static_cast<std::uint16_t>(0x4c00 | status)));
    __builtin_unreachable();
}

void must(bool done)
{
    if (!done) {
        end(255);
    }
}

// Opens (3Dh, mode 0 read-only, 2 read-write) or creates (3Ch) the file and
// puts it on handle with 46h, closing the handle it was opened on.
void put_on_handle(const char* path, bool create, std::uint16_t handle, bool writable = false)
{
    dos_registers r = {static_cast<std::uint16_t>(create     ? 0x3c00
                                                  : writable ? 0x3d02
                                                             : 0x3d00),
                       0, 0, near_address(path)};
    must(call(r));
    const std::uint16_t opened = r.ax;
    r = {0x4600, opened, handle, 0};
    must(call(r));
    r = {0x3e00, opened, 0, 0};
    must(call(r));
}

void close_handle(std::uint16_t handle)
{
    dos_registers r = {0x3e00, handle, 0, 0};
    must(call(r));
}

// Puts the careless int 21h in place (25h, after 35h), or DOS's back.
void hook_int21(bool careless)
{
    if (careless) {
        std::uint16_t offset = 0;
        std::uint16_t segment = 0;
        asm volatile("pushw %%es\n\t"
                     "int $0x21\n\t"
                     "movw %%es, %%dx\n\t"
                     "popw %%es"
                     : "=b"(offset), "=d"(segment)
                     : "a"(static_cast<std::uint16_t>(0x3521))
                     : "cc", "memory");
        dos_int21[0] = offset;
        dos_int21[1] = segment;
        dos_registers r = {0x2521, 0, 0, near_address(reinterpret_cast<const void*>(careless_int21))};
        must(call(r));
        return;
    }
    asm volatile("pushw %%ds\n\t"
                 "movw %1, %%ds\n\t"
                 "int $0x21\n\t"
                 "cld\n\t"
                 "popw %%ds"
                 :
                 : "a"(static_cast<std::uint16_t>(0x2521)), "r"(dos_int21[1]), "d"(dos_int21[0])
                 : "cc", "memory");
}

// Function 4Bh, 00h: loads and runs the program, which inherits the handles.
// DOS 2 loses every register over it, SS:SP among them: the stack pointer
// is kept in the code segment and the segments are set back from CS.
bool execute(const char* program, const unsigned char* tail)
{
    const std::uint16_t segment = code_segment();
    struct [[gnu::packed]] {
        std::uint16_t environment;  // 0: a copy of this program's
        std::uint16_t tail_offset, tail_segment;
        std::uint16_t first_fcb_offset, first_fcb_segment;
        std::uint16_t second_fcb_offset, second_fcb_segment;
    } block = {0, near_address(tail), segment, 0x5c, segment, 0x6c, segment};
    std::uint16_t ax = 0x4b00;
    std::uint16_t bx = near_address(&block);
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movl %%esp, %%cs:exec_saved_stack\n\t"
                 "int $0x21\n\t"
                 "cld\n\t"
                 "movw %%cs, %%bx\n\t"
                 "movw %%bx, %%ss\n\t"
                 "movl %%cs:exec_saved_stack, %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp\n\t"
                 "sbbw %%bx, %%bx"
                 : "+a"(ax), "+b"(bx)
                 : "d"(near_address(program))
                 : "ecx", "esi", "edi", "memory", "cc");
    return bx == 0;
}

// Moves handle 0's file pointer from where it stands (42h, method 1) by
// 2^31 - 1, then by more: in two moves, as DOSBox takes one of 2^31 or
// more for a move back.
void move_input_past_2_gib(std::uint32_t more)
{
    dos_registers r = {0x4201, 0, 0x7fff, 0xffff};
    must(call(r));
    r = {0x4201, 0, static_cast<std::uint16_t>(more >> 16), static_cast<std::uint16_t>(more)};
    must(call(r));
}

// Takes all free memory but 32 KiB (800h paragraphs) in a block that is
// never given back before this program ends: DOS loads quipscan into what
// is left.
void leave_little_memory()
{
    dos_registers r = {0x4800, 0xffff, 0, 0};
    must(!call(r) && r.ax == 8);  // 8: not enough memory, BX the largest block
    must(r.bx > 0x1000);
    r = {0x4800, static_cast<std::uint16_t>(r.bx - 0x800), 0, 0};
    must(call(r));
}

char* put_decimal(char* at, std::uint32_t value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

int main(int, char**)
{
    // The own command tail: NAME, FLAGS, then what goes to quipscan.
    const unsigned length = psp[0x80] < 0x7f ? psp[0x80] : 0x7f;
    unsigned at = 0;
    auto word = [&](char* into, unsigned room) {
        while (at < length && is_blank(psp[0x81 + at])) {
            ++at;
        }
        unsigned size = 0;
        for (; at < length && !is_blank(psp[0x81 + at]) && psp[0x81 + at] != '\r'; ++at) {
            must(size + 1 < room);
            into[size++] = static_cast<char>(psp[0x81 + at]);
        }
        into[size] = '\0';
        return size;
    };
    char name[13] = {};
    char flags[12] = {};
    const unsigned name_size = word(name, 9);
    must(name_size > 0);
    word(flags, sizeof flags);
    unsigned char tail[128];
    unsigned tail_size = 0;
    for (; at < length && psp[0x81 + at] != '\r'; ++at) {
        tail[1 + tail_size++] = psp[0x81 + at];
    }
    tail[0] = static_cast<unsigned char>(tail_size);
    tail[1 + tail_size] = '\r';

    // The memory past this program goes back to DOS, for quipscan to load in.
    dos_registers r = {0x4a00, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(program_paragraphs)), 0, 0};
    asm volatile("int $0x21" : "+a"(r.ax), "+b"(r.bx) : : "memory", "cc");

    auto path = [&](const char* extension) {
        static char text[13];
        unsigned i = 0;
        for (; i < name_size; ++i) {
            text[i] = name[i];
        }
        text[i++] = '.';
        for (const char* e = extension; *e != '\0'; ++e) {
            text[i++] = *e;
        }
        text[i] = '\0';
        return text;
    };
    bool close_input = false;
    bool close_output = false;
    const char* program = "QUIPSCAN.COM";
    // The files that flags put on handles: NAME.IN, NAME.OUT and NAME.ERR,
    // or a device.
    const struct {
        char flag;
        const char* extension;  // nullptr for the device
        const char* device;
        bool create;
        std::uint16_t handle;
    } files[] = {
        {'i', "IN", nullptr, false, 0}, {'o', "OUT", nullptr, true, 1}, {'r', "OUT", nullptr, false, 1},
        {'n', nullptr, "NUL", true, 1}, {'e', "ERR", nullptr, true, 2}, {'u', nullptr, "NUL", false, 0},
        {'a', nullptr, "AUX", true, 1},
    };
    for (const char* f = flags; *f != '\0'; ++f) {
        bool put = false;
        for (const auto& file : files) {
            if (file.flag == *f) {
                put_on_handle(file.extension != nullptr ? path(file.extension) : file.device, file.create, file.handle);
                put = true;
            }
        }
        if (put) {
            continue;
        }
        switch (*f) {
        case 'f': {
            char on_d[16] = "D:";
            const char* const name_out = path("OUT");
            for (unsigned i = 0; name_out[i] != '\0'; ++i) {
                on_d[2 + i] = name_out[i];
            }
            put_on_handle(on_d, true, 1);
            break;
        }
        case 'c':
            close_output = true;
            break;
        case 'd': {
            put_on_handle(path("IN"), false, 0, true);
            dos_registers d = {0x4600, 0, 1, 0};
            must(call(d));
            break;
        }
        case 'x':
            program = "NO386.COM";
            break;
        case 'p':
            program = "PLAIN.COM";
            break;
        case 'g':
            move_input_past_2_gib(1001);
            break;
        case 'h':
            move_input_past_2_gib(0x7fffffc1);  // to 4 GiB - 64
            break;
        case 'D':
        case 'W':
        case 'R':
        case 'I':
        case 'J':
        case 'P':
            careless_flag = static_cast<std::uint8_t>(*f);
            break;
        case 'm':
            leave_little_memory();
            break;
        case 'z':
            close_input = true;
            break;
        default:
            end(255);
        }
    }
    if (close_input) {
        close_handle(0);
    }
    if (close_output) {
        close_handle(1);
    }

    if (careless_flag != 0) {
        hook_int21(true);
    }
    const bool executed = execute(program, tail);
    if (careless_flag != 0) {
        hook_int21(false);
    }
    must(executed);
    r = {0x4d00, 0, 0, 0};
    must(call(r));
    const std::uint16_t ending = r.ax;
    std::uint32_t offset = 0;
    if (!close_input) {
        r = {0x4201, 0, 0, 0};
        if (call(r)) {
            offset = std::uint32_t{r.dx} << 16 | r.ax;
        }
    }

    char line[40];
    char* end_of_line = put_decimal(line, ending >> 8);
    *end_of_line++ = ' ';
    end_of_line = put_decimal(end_of_line, ending & 0xff);
    *end_of_line++ = ' ';
    end_of_line = put_decimal(end_of_line, offset);
    *end_of_line++ = '\r';
    *end_of_line++ = '\n';
    r = {0x3c00, 0, 0, near_address(path("RES"))};
    must(call(r));
    const std::uint16_t result = r.ax;
    r = {0x4000, result, static_cast<std::uint16_t>(end_of_line - line), near_address(line)};
    must(call(r) && r.ax == end_of_line - line);
    close_handle(result);
    end(0);
}
