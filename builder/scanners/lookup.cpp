// The block scanner for processors without wide registers, the DOS
// program's: one look at each byte, its class from a table. The bytes that
// matter to nothing (letters, blanks, tabs, 8-bit text) are gone past four
// at a time; an LF, a CR, a percent sign or a Ctrl-Z stops the run, and
// the stops that follow one another (line ends close together, runs of
// percent signs) are taken a byte at a time. The stored offset of a byte
// is the block's plus its distance plus the LFs less the CRs before it; a
// percent sign pairs with a pending one, which any byte but a CR unpairs.
#include <array>
#include <cstddef>
#include <cstdint>

#include "builder/scanners/block.h"
#include "textio/text_rules.h"

namespace builder {

namespace {

enum byte_class : unsigned char { other = 0, line_feed, carriage_return, percent, ctrl_z };

constexpr auto classes = [] {
    std::array<unsigned char, 256> table{};
    table[textio::line_feed] = line_feed;
    table[textio::carriage_return] = carriage_return;
    table[percent_sign] = percent;
    table[textio::ctrl_z] = ctrl_z;
    return table;
}();

// The most bytes scan_stops goes through at once: on DOS its count of line
// ends is a 16-bit register.
#if QUIPSCAN_DOS
constexpr std::ptrdiff_t most_at_once = 16384;
#else
constexpr std::ptrdiff_t most_at_once = PTRDIFF_MAX;
#endif

// Why scan_stops came back.
enum class stop_kind { end_of_block, pair, ctrl_z };

#if QUIPSCAN_DOS
// The bytes from at on, up to a percent sign that pairs with a pending one,
// a Ctrl-Z or end, at most 16 KiB on: each byte looked at once, in 16-bit
// registers, which take no operand-size prefix (at and end are near: the
// program is one segment). The bytes of class other are gone past four at
// a time; the LFs less the CRs are counted in line_ends, CR LF as a pair
// that counts nothing; pending is set by a percent sign and cleared by any
// byte but a CR. SI is at, DI end, BL the byte (BH 0), CX the count, DL
// pending, AX the byte after at and, at the end, the stop_kind.
[[gnu::always_inline]] inline stop_kind scan_stops(const unsigned char*& at, const unsigned char* end, long& line_ends,
                                                   unsigned char& pending)
{
    unsigned long count = 0;
    unsigned long byte = 0;
    unsigned long flag = pending;
    unsigned long kind = 0;
    asm("       xorw %%bx, %%bx\n\t"
        // Others, four at a time while four are left.
        "1:     leaw 4(%%si), %%ax\n\t"
        "       cmpw %%di, %%ax\n\t"
        "       ja 5f\n\t"
        "       movb (%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 10f\n\t"
        "       movb 1(%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 2f\n\t"
        "       movb 2(%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 3f\n\t"
        "       movb 3(%%si), %%bl\n\t"
        "       movw %%ax, %%si\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       je 1b\n\t"
        "       decw %%si\n\t"
        "       jmp 4f\n\t"
        "2:     incw %%si\n\t"
        "       jmp 4f\n\t"
        "3:     addw $2, %%si\n\t"
        "4:     xorb %%dl, %%dl\n\t"
        "       jmp 10f\n\t"
        // Others, one at a time, near the end.
        "5:     cmpw %%di, %%si\n\t"
        "       je 20f\n\t"
        "       movb (%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 10f\n\t"
        "       xorb %%dl, %%dl\n\t"
        "       incw %%si\n\t"
        "       jmp 5b\n\t"
        // A stop at SI, its byte in BL.
        "10:    movb %c[classes](%%bx), %%al\n\t"
        "       cmpb $2, %%al\n\t"
        "       je 12f\n\t"
        "       cmpb $1, %%al\n\t"
        "       jne 14f\n\t"
        "       incw %%cx\n\t"
        "       xorb %%dl, %%dl\n\t"
        "       jmp 16f\n\t"
        "14:    cmpb $3, %%al\n\t"
        "       jne 22f\n\t"
        "       testb %%dl, %%dl\n\t"
        "       jnz 21f\n\t"
        "       movb $1, %%dl\n\t"
        "       jmp 16f\n\t"
        // A CR: the byte after it is looked at before the end is, which it
        // may lie past (inside the segment), as a lone CR is the usual.
        "12:    cmpb $10, 1(%%si)\n\t"
        "       jne 13f\n\t"
        "       leaw 1(%%si), %%ax\n\t"
        "       cmpw %%di, %%ax\n\t"
        "       je 13f\n\t"
        "       movw %%ax, %%si\n\t"
        "       xorb %%dl, %%dl\n\t"
        "       jmp 16f\n\t"
        "13:    decw %%cx\n\t"
        // The byte after the stop, and where one other stands between
        // stops (lone CRs, unpaired percent signs), the byte after that.
        "16:    incw %%si\n\t"
        "       cmpw %%di, %%si\n\t"
        "       je 20f\n\t"
        "       movb (%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 10b\n\t"
        "       xorb %%dl, %%dl\n\t"
        "       incw %%si\n\t"
        "       cmpw %%di, %%si\n\t"
        "       je 20f\n\t"
        "       movb (%%si), %%bl\n\t"
        "       cmpb $0, %c[classes](%%bx)\n\t"
        "       jne 10b\n\t"
        "       jmp 1b\n\t"
        "20:    xorw %%ax, %%ax\n\t"
        "       jmp 30f\n\t"
        "21:    movw $1, %%ax\n\t"
        "       jmp 30f\n\t"
        "22:    movw $2, %%ax\n\t"
        "30:"
        : "+S"(at), "+c"(count), "+d"(flag), "=&b"(byte), "=&a"(kind)
        : "D"(end), [classes] "i"(classes.data())
        : "cc", "memory");
    line_ends += static_cast<short>(count);
    pending = static_cast<unsigned char>(flag);
    return static_cast<stop_kind>(kind & 0xffff);
}
#else
inline stop_kind scan_stops(const unsigned char*& at, const unsigned char* end, long& line_ends, unsigned char& pending)
{
    for (; at != end; ++at) {
        switch (classes[*at]) {
        case other:
            pending = 0;
            break;
        case line_feed:
            ++line_ends;
            pending = 0;
            break;
        case carriage_return:
            if (at + 1 != end && at[1] == textio::line_feed) {
                ++at;  // CR LF, which counts nothing
                pending = 0;
            } else {
                --line_ends;
            }
            break;
        case percent:
            if (pending != 0) {
                return stop_kind::pair;
            }
            pending = 1;
            break;
        default:
            return stop_kind::ctrl_z;
        }
    }
    return stop_kind::end_of_block;
}
#endif

#if QUIPSCAN_DOS
constexpr char hex_digit_chars[] = "0123456789abcdef";
#endif

// Out of the loop: a record's 64-bit sum takes the 80386's registers in pairs.
[[gnu::noinline]] void put_record_at(textio::line_sink& lines, const scan_state& state, std::ptrdiff_t distance,
                                     long line_ends)
{
    const std::uint64_t value =
        state.offset + static_cast<std::uint64_t>(distance) + static_cast<std::uint64_t>(line_ends) + separator_tail;
#if QUIPSCAN_DOS
    if (value >> 32 == 0) {
        // A digit at a time from the last, in 16-bit registers; six, the
        // usual, in a row.
        char* const digits = textio::begin_lines(lines, max_record_size);
        const std::size_t count = record_digits(value);
        auto low = static_cast<std::uint32_t>(value);
        char* digit = digits + count;
        unsigned long nibble = 0;
        if (count == 6) {
            // Volatile: what it stores is all it is for.
            asm volatile("       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, 5(%%si)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, 4(%%si)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, 3(%%si)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, 2(%%si)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, 1(%%si)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       movb %%bl, (%%si)"
                         : "+a"(low), "=&b"(nibble)
                         : "S"(digits), [hex] "i"(hex_digit_chars)
                         : "cc", "memory");
        } else {
            asm volatile("1:     movw %%ax, %%bx\n\t"
                         "       andw $15, %%bx\n\t"
                         "       movb %c[hex](%%bx), %%bl\n\t"
                         "       decw %%di\n\t"
                         "       movb %%bl, (%%di)\n\t"
                         "       shrl $4, %%eax\n\t"
                         "       cmpw %%si, %%di\n\t"
                         "       jne 1b"
                         : "+a"(low), "+D"(digit), "=&b"(nibble)
                         : "S"(digits), [hex] "i"(hex_digit_chars)
                         : "cc", "memory");
        }
        textio::end_lines(lines, textio::put_line_end(digits + count));
        return;
    }
#endif
    put_record(lines, value);
}

}  // namespace

bool scan_block_lookup(const unsigned char* bytes, std::size_t size, scan_state& state, textio::line_sink& lines)
{
    const unsigned char* at = bytes;
    const unsigned char* const end = bytes + size;
    long line_ends = 0;  // the LFs less the CRs before at
    unsigned char pending = state.pending_percent ? 1 : 0;
    stop_kind stop = stop_kind::end_of_block;
    for (;;) {
        const unsigned char* const piece_end = end - at > most_at_once ? at + most_at_once : end;
        stop = scan_stops(at, piece_end, line_ends, pending);
        if (stop == stop_kind::pair) {
            put_record_at(lines, state, at - bytes, line_ends);
            pending = 0;
            ++at;
        } else if (stop == stop_kind::ctrl_z || piece_end == end) {
            break;
        }
    }
    state.offset += static_cast<std::uint64_t>(at - bytes) + static_cast<std::uint64_t>(line_ends);
    state.pending_percent = pending != 0;
    return stop == stop_kind::ctrl_z;
}

}  // namespace builder
