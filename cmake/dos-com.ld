/* A DOS .COM program: code, data, BSS and stack in one segment, loaded at
   offset 100h behind the program segment prefix. */
ENTRY(start)

stack_size = 4096;

SECTIONS
{
    psp = 0;
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Constructors would need a start-up that runs them: there are none. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "the DOS program must have no static constructors")
    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss .bss.* COMMON)
        bss_end = .;
    }
    .stack (NOLOAD) : {
        . = ALIGN(16);
        . += stack_size;
        stack_top = .;
    }
    /* Pushes move SP alone: the stack must end below the wrap at 64 KiB. */
    ASSERT(stack_top <= 0xfff0, "the DOS program does not fit in one 64 KiB segment")
    program_paragraphs = (stack_top + 15) / 16;
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) }
}
