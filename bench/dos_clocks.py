#!/usr/bin/python3
"""The clocks a DOS .COM program takes on an 80386 and on an 80486.

    bench/dos_clocks.py PROGRAM.COM INPUT [OUTPUT]

Runs the program on the Unicorn emulator in 16-bit real mode, in one
64 KiB segment behind a program segment prefix, with INPUT on handle 0 and
what it writes to handle 1 kept (in OUTPUT, when given), and serves the
int 21h calls a filter makes. Every instruction is charged as Intel's
timing tables for the 80386 and the 80486 have it, and every iteration of
a REP string instruction too; each call of DOS costs the same for every
program (2000 clocks and 2 a byte moved on the 386, 1000 and 1.5 on the
486), so that two programs compare by what they do themselves. Prints the
exit code, then the clocks of each processor and the bytes written.

Not modelled: a 386SX's 16-bit bus, the prefetch queue, a cache miss.
Needs Debian's python3-unicorn and python3-capstone.
"""
import sys

import capstone
from capstone import x86_const as cx
import unicorn
from unicorn import x86_const as ux

SEGMENT = 0x1000
BASE = SEGMENT * 16

# Clocks (386, 486) by kind of instruction; a taken jump, call or return
# costs its entry plus one for the next instruction's decoding on the 386.
ALU = {"add", "sub", "and", "or", "xor", "adc", "sbb"}
COMPARE = {"cmp", "test"}
SHIFT = {"shl", "sal", "shr", "sar", "rol", "ror", "rcl", "rcr"}
JUMPS = {"je", "jne", "jb", "jae", "jbe", "ja", "jl", "jge", "jle", "jg", "js", "jns", "jo", "jno", "jp", "jnp",
         "jcxz", "jecxz"}
STRING = {  # one iteration: 386, 486; REP's start: 386, 486
    "movsb": (4, 3, 7, 12), "movsw": (4, 3, 7, 12), "movsd": (4, 3, 7, 12),
    "stosb": (5, 4, 5, 7), "stosw": (5, 4, 5, 7), "stosd": (5, 4, 5, 7),
    "scasb": (8, 5, 5, 7), "scasw": (8, 5, 5, 7), "scasd": (8, 5, 5, 7),
    "cmpsb": (9, 7, 5, 7), "cmpsw": (9, 7, 5, 7), "cmpsd": (9, 7, 5, 7),
    "lodsb": (5, 5, 5, 7), "lodsw": (5, 5, 5, 7), "lodsd": (5, 5, 5, 7),
}
SINGLE_STRING = {"movs": (7, 7), "stos": (4, 5), "scas": (7, 6), "cmps": (10, 8), "lods": (5, 5)}
DOS_CALL = (2000, 1000)
DOS_BYTE = (2.0, 1.5)


def operand_kinds(instruction):
    kinds = []
    for operand in instruction.operands:
        if operand.type == cx.X86_OP_REG:
            kinds.append("r")
        elif operand.type == cx.X86_OP_MEM:
            kinds.append("m")
        else:
            kinds.append("i")
    return kinds


def clocks_of(instruction):
    """The clocks of one instruction, not taken where it jumps: (386, 486)."""
    name = instruction.mnemonic
    kinds = operand_kinds(instruction)
    memory = "m" in kinds
    first = kinds[0] if kinds else ""
    if name in ("mov",):
        c = (4, 1) if kinds[1:] == ["m"] else (2, 1)
    elif name in ("movzx", "movsx"):
        c = (6, 3) if memory else (3, 3)
    elif name in ALU:
        c = (7, 3) if first == "m" else (6, 2) if memory else (2, 1)
    elif name in COMPARE:
        c = (5, 2) if memory else (2, 1)
    elif name in ("inc", "dec", "neg", "not"):
        c = (6, 3) if memory else (2, 1)
    elif name in SHIFT:
        c = (7, 4) if memory else (3, 2) if kinds[1:] == ["i"] else (3, 3)
    elif name == "lea":
        c = (2, 1)
    elif name == "push":
        c = (5, 4) if memory else (2, 1)
    elif name == "pop":
        c = (5, 6) if memory else (4, 1)
    elif name in ("pushf", "pushfd"):
        c = (4, 4)
    elif name in ("popf", "popfd"):
        c = (5, 9)
    elif name in ("xchg",):
        c = (5, 5) if memory else (3, 3)
    elif name in ("cwd", "cdq", "cbw", "cwde"):
        c = (2, 3)
    elif name.startswith("set"):
        c = (5, 4) if memory else (4, 3)
    elif name in ("mul", "imul"):
        c = (22, 26)
    elif name in ("div", "idiv"):
        c = (38, 40)
    elif name in ("bsr", "bsf"):
        c = (58, 24)  # 10 + 3 a bit on the 386: about half of 32 bits scanned
    elif name == "xlatb":
        c = (5, 4)
    elif name in ("cld", "std", "clc", "stc", "cmc", "nop"):
        c = (2, 2)
    elif name == "leave":
        c = (4, 5)
    elif name in SINGLE_STRING or name[:4] in SINGLE_STRING:
        c = SINGLE_STRING.get(name[:4], (7, 7))
    else:
        c = (4, 3)  # what a filter's loop does not use: a middling charge
    # The 486 takes a clock for each operand- or address-size prefix, and
    # one for an address with an index.
    extra = sum(1 for p in instruction.prefix if p in (0x66, 0x67))
    for operand in instruction.operands:
        if operand.type == cx.X86_OP_MEM and operand.mem.index != 0:
            extra += 1
    return c[0], c[1] + extra


class Machine:
    def __init__(self, program, text):
        self.text = text
        self.position = 0
        self.output = bytearray()
        self.error = bytearray()
        self.exit_code = None
        self.clocks = [0.0, 0.0]
        self.decoder = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_16)
        self.decoder.detail = True
        self.decoded = {}
        self.pending_jump = None  # (address after it, taken clocks, not taken clocks)
        self.last_string = None
        self.cpu = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_16)
        self.cpu.mem_map(0, 0x100000)
        psp = bytearray(256)
        psp[0:2] = b"\xcd\x20"
        psp[2:4] = (0xA000).to_bytes(2, "little")  # the top of memory, a segment
        psp[0x18:0x18 + 20] = bytes([0, 1, 2] + [0xFF] * 17)
        psp[0x32:0x34] = (20).to_bytes(2, "little")
        psp[0x34:0x36] = (0x18).to_bytes(2, "little")
        psp[0x36:0x38] = SEGMENT.to_bytes(2, "little")
        psp[0x80] = 0
        psp[0x81] = 0x0D
        self.cpu.mem_write(BASE, bytes(psp))
        self.cpu.mem_write(BASE + 0x100, program)
        for register in (ux.UC_X86_REG_CS, ux.UC_X86_REG_DS, ux.UC_X86_REG_ES, ux.UC_X86_REG_SS):
            self.cpu.reg_write(register, SEGMENT)
        self.cpu.reg_write(ux.UC_X86_REG_SP, 0xFFFE)
        self.cpu.mem_write(BASE + 0xFFFE, b"\x00\x00")
        self.cpu.hook_add(unicorn.UC_HOOK_CODE, self.on_instruction)
        self.cpu.hook_add(unicorn.UC_HOOK_INTR, self.on_interrupt)

    def charge(self, c386, c486):
        self.clocks[0] += c386
        self.clocks[1] += c486

    def on_instruction(self, cpu, address, size, _):
        if self.pending_jump is not None:
            after, taken, not_taken = self.pending_jump
            self.charge(*(not_taken if address == after else taken))
            self.pending_jump = None
        key = address
        if key not in self.decoded:
            code = bytes(cpu.mem_read(address, size))
            self.decoded[key] = next(self.decoder.disasm(code, address - BASE))
        instruction = self.decoded[key]
        name = instruction.mnemonic
        repeated = instruction.prefix[0] in (0xF2, 0xF3) and name in STRING
        if repeated:
            per_386, per_486, start_386, start_486 = STRING[name]
            if self.last_string != address:
                self.charge(start_386, start_486)
            # The hook comes once an iteration, and once more when CX is 0.
            if cpu.reg_read(ux.UC_X86_REG_ECX if 0x67 in instruction.prefix else ux.UC_X86_REG_CX) != 0:
                self.charge(per_386, per_486)
            self.last_string = address
            return
        self.last_string = None
        if name in JUMPS:
            self.pending_jump = (address + size, (8, 3), (3, 1))
        elif name == "loop":
            self.pending_jump = (address + size, (12, 6), (11, 7))
        elif name in ("jmp", "call", "lcall", "ljmp"):
            self.charge(10, 5) if "m" in operand_kinds(instruction) else self.charge(8, 3)
        elif name in ("ret", "retf", "iret"):
            self.charge(11, 5)
        elif name == "int":
            pass  # the call of DOS is charged as it is served
        else:
            self.charge(*clocks_of(instruction))

    def set_carry(self, failed):
        flags = self.cpu.reg_read(ux.UC_X86_REG_EFLAGS)
        self.cpu.reg_write(ux.UC_X86_REG_EFLAGS, flags | 1 if failed else flags & ~1)

    def on_interrupt(self, cpu, number, _):
        if number == 0x20:
            self.exit_code = 0
            cpu.emu_stop()
            return
        if number != 0x21:
            raise RuntimeError(f"int {number:#x}")
        ax = cpu.reg_read(ux.UC_X86_REG_AX)
        bx = cpu.reg_read(ux.UC_X86_REG_BX)
        cx_ = cpu.reg_read(ux.UC_X86_REG_CX)
        dx = cpu.reg_read(ux.UC_X86_REG_DX)
        ds = cpu.reg_read(ux.UC_X86_REG_DS)
        function = ax >> 8
        moved = 0
        failed = False
        if function == 0x30:
            cpu.reg_write(ux.UC_X86_REG_AX, 0x0005)
        elif function == 0x3F and bx == 0:
            chunk = self.text[self.position:self.position + cx_]
            self.position += len(chunk)
            cpu.mem_write(ds * 16 + dx, chunk)
            cpu.reg_write(ux.UC_X86_REG_AX, len(chunk))
            moved = len(chunk)
        elif function == 0x40 and bx in (1, 2):
            data = bytes(cpu.mem_read(ds * 16 + dx, cx_))
            (self.output if bx == 1 else self.error).extend(data)
            cpu.reg_write(ux.UC_X86_REG_AX, cx_)
            moved = cx_
        elif function == 0x42 and bx == 0:
            distance = (cx_ << 16 | dx) - ((1 << 32) if cx_ & 0x8000 else 0)
            origin = (0, self.position, len(self.text))[ax & 0xFF]
            self.position = max(0, origin + distance)
            cpu.reg_write(ux.UC_X86_REG_AX, self.position & 0xFFFF)
            cpu.reg_write(ux.UC_X86_REG_DX, self.position >> 16 & 0xFFFF)
        elif ax == 0x4400:
            cpu.reg_write(ux.UC_X86_REG_DX, 0)  # handles 0 and 1: files
        elif function in (0x4A, 0x3E):
            pass
        elif function == 0x09:
            address = ds * 16 + dx
            text = bytes(cpu.mem_read(address, 256)).split(b"$")[0]
            self.output.extend(text)
        elif function == 0x4C:
            self.exit_code = ax & 0xFF
            cpu.emu_stop()
        else:
            failed = True
            cpu.reg_write(ux.UC_X86_REG_AX, 1)  # invalid function
        self.set_carry(failed)
        self.charge(DOS_CALL[0] + DOS_BYTE[0] * moved, DOS_CALL[1] + DOS_BYTE[1] * moved)

    def run(self):
        self.cpu.emu_start(BASE + 0x100, 0)
        if self.pending_jump is not None:
            self.charge(*self.pending_jump[1])


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.splitlines()[2])
    with open(sys.argv[1], "rb") as program, open(sys.argv[2], "rb") as text:
        machine = Machine(program.read(), text.read())
    machine.run()
    if len(sys.argv) == 4:
        with open(sys.argv[3], "wb") as output:
            output.write(machine.output)
    print(machine.exit_code, round(machine.clocks[0]), round(machine.clocks[1]), len(machine.output))


if __name__ == "__main__":
    main()
