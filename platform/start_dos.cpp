// The start of a DOS .COM program. DOS loads the file at offset 100h of one
// segment, behind the program segment prefix (PSP), with CS, DS, ES and SS
// all on that segment; it clears nothing and gives a stack at the top of
// whatever memory it found. The start-up makes sure the segment holds all
// the program needs, clears the BSS, sets the stack (ESP whole, as the
// compiler's 32-bit addressing reads it), and calls main with 1 + the number
// of words of the command tail, as a C start-up would give argc; a main
// that returns ends the program with its status (4Ch), as exit would.
#include <cstdint>

// The program segment prefix, at offset 0 of the segment: the linker
// script places it, as it places the symbols the start-up below uses.
extern "C" const unsigned char psp[256];

// The command tail: its length at 80h, its text from 81h, ended by a CR.
// The shell has taken out the redirections; blanks and tabs part the words.
// Called by the start-up alone.
extern "C" [[gnu::used]] int argument_count()
{
    const unsigned length = psp[0x80] < 0x7f ? psp[0x80] : 0x7f;
    int count = 1;
    bool in_word = false;
    // cppcheck-suppress knownConditionTrueFalse ; DOS wrote the PSP, not the program
    for (unsigned i = 0; i < length && psp[0x81 + i] != '\r'; ++i) {
        const bool blank = psp[0x81 + i] == ' ' || psp[0x81 + i] == '\t';
        if (!blank && !in_word) {
            ++count;
        }
        in_word = !blank;
    }
    return count;
}

// The processor test of the DOS tests' NO386.COM, which says no.
#if QUIPSCAN_PROCESSOR_SAYS_NO
#define QUIPSCAN_PROCESSOR_TEST_JUMP "jmp 6f\n"
#else
#define QUIPSCAN_PROCESSOR_TEST_JUMP ""
#endif

// First, in 8086 code, what the rest needs: DOS 2.0 or later, without which
// there are no handles (3Fh, 40h, 4Ch), told with 09h and ended with int
// 20h; and an 80386 or later, tested the classic way: bits 12 to 15 of
// FLAGS stay set on an 8086 or 8088, and stay clear on an 80286 in real
// mode. Nothing before processor_tested is any later processor's code
// (the DOS tests disassemble it as 8086 code).
// Word 2 of the PSP is the segment just past the memory DOS gave the program.
// A resident program may give int 21h back with the direction flag set:
// it is cleared after the version call, before the BSS is cleared.
extern "C" [[gnu::naked, gnu::section(".start")]] void start()
{
    asm(R"(
        cld
        movb $0x30, %ah
        int $0x21
        cld
        cmpb $2, %al
        jae 4f
        movb $0x09, %ah
        movw $8f, %dx
        int $0x21
        int $0x20
    4:  pushfw
    )" QUIPSCAN_PROCESSOR_TEST_JUMP R"(
        pushfw
        popw %ax
        andw $0x0fff, %ax
        pushw %ax
        popfw
        pushfw
        popw %ax
        andw $0xf000, %ax
        cmpw $0xf000, %ax
        je 6f
        orw $0xf000, %ax
        pushw %ax
        popfw
        pushfw
        popw %ax
        testw $0xf000, %ax
        jz 6f
        popfw
        jmp processor_tested
    6:  popfw
        movw $0x4002, %ax
        movw $0x0002, %bx
        movw $(5f - 9f), %cx
        movw $9f, %dx
        int $0x21
        movw $0x4c02, %ax
        int $0x21
        .globl processor_tested
    processor_tested:
        movw 2, %ax
        movw %cs, %dx
        subw %dx, %ax
        cmpw $program_paragraphs, %ax
        jb 1f
        movw $bss_start, %di
        movw $bss_end, %cx
        subw %di, %cx
        xorb %al, %al
        rep stosb
        movl $stack_top, %esp
        calll argument_count
        pushl $0
        pushl %eax
        calll main
        movb $0x4c, %ah
        int $0x21
    1:  movw $0x4002, %ax
        movw $0x0002, %bx
        movw $(3f - 2f), %cx
        movw $2f, %dx
        int $0x21
        movw $0x4c02, %ax
        int $0x21
    2:  .ascii "quipscan: not enough memory\r\n"
    3:
    8:  .ascii "quipscan: needs DOS 2.0 or later\r\n$"
    9:  .ascii "quipscan: needs an 80386 or later\r\n"
    5:
    )");
}
