// The system layer on DOS: handles 0, 1 and 2 through int 21h, read and
// written raw, with the text translation left to the streams as everywhere.
// Every call's carry flag is looked at; DOS then gives its error code in AX.
#include <cstdint>

#include "platform/dos_call.h"
#include "platform/dos_errors.h"
#include "platform/system.h"

// The program segment prefix, at offset 0 of the segment (cmake/dos-com.ld).
extern "C" const unsigned char psp[256];

namespace platform {

namespace {

constexpr std::uint16_t input_handle = 0;

std::uint16_t handle_of(text_stream stream)
{
    return stream == text_stream::standard_output ? 1 : 2;
}

using dos::call;
using dos::near_address;
using dos_registers = dos::registers;

// Function 44h, 00h: the device information of a handle. Bit 7 set means
// a character device (the console, NUL, a printer), clear a disk file;
// with it, bit 2 means the NUL device.
constexpr std::uint16_t character_device = 0x80;
constexpr std::uint16_t nul_device = 0x04;

// 0, or DOS's error code.
int device_information(std::uint16_t handle, std::uint16_t& information)
{
    dos_registers r = {0x4400, handle, 0, 0};
    if (!call(r)) {
        return r.ax;
    }
    information = r.dx;
    return 0;
}

bool is_character_device(std::uint16_t handle, bool& device)
{
    std::uint16_t information = 0;
    if (device_information(handle, information) != 0) {
        return false;
    }
    device = (information & character_device) != 0;
    return true;
}

// Function 42h: moves the file pointer of standard input, from its start
// (method 0), from where it is (1) or from the end (2); position is set to
// where it then stands. 0, or DOS's error code.
int move_input_pointer(std::uint8_t method, std::uint32_t distance, std::uint32_t& position)
{
    dos_registers r = {static_cast<std::uint16_t>(0x4200 | method), input_handle,
                       static_cast<std::uint16_t>(distance >> 16), static_cast<std::uint16_t>(distance)};
    if (!call(r)) {
        return r.ax;
    }
    position = std::uint32_t{r.dx} << 16 | r.ax;
    return 0;
}

// The most one call reads or writes: its count is a 16-bit register.
constexpr std::size_t largest_transfer = 0xfff0;

// A write that takes fewer bytes than asked for without an error: DOS's
// way of saying the disk is full.
constexpr int disk_full = dos::disk_full_code;

}  // namespace

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    // DOS's NUL gives no bytes, DOSBox's as many as are asked for, for
    // ever: standard input that is the NUL device is an empty text.
    static bool looked = false;
    static bool from_nul = false;
    if (!looked) {
        looked = true;
        std::uint16_t information = 0;
        from_nul = device_information(input_handle, information) == 0 &&
                   (information & (character_device | nul_device)) == (character_device | nul_device);
    }
    if (from_nul) {
        return {0, 0};
    }
    dos_registers r = {0x3f00, input_handle,
                       static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer),
                       near_address(buffer)};
    if (!call(r)) {
        return {-1, r.ax};
    }
    return {static_cast<long>(r.ax), 0};
}

std::size_t enlarge_input_pipe(std::size_t /*most*/)
{
    return 0;  // COMMAND.COM's pipes are files it writes and reads in turn
}

void enlarge_output_pipe(std::size_t /*most*/)
{
}

input_file standard_input_file()
{
    // A disk file has a file pointer; a device has none. DOS keeps no
    // positional reads, so nothing asks for the file's size here. A call
    // that fails leaves it unknown, which is a failure of its own.
    std::uint16_t information = 0;
    std::uint32_t offset = 0;
    int error = device_information(input_handle, information);
    if (error == 0 && (information & character_device) != 0) {
        return {false, false, 0, 0};
    }
    if (error == 0) {
        error = move_input_pointer(1, 0, offset);
    }
    return {error == 0, false, 0, offset, error};
}

int set_standard_input_offset(std::uint64_t offset)
{
    // Only an offset that standard input has had comes here, near where it
    // is: moved there from where it is (method 1), as some DOSes (DOSBox
    // among them) take a move from the start by 2 GiB or more for one to
    // the end.
    std::uint32_t position = 0;
    const int error = move_input_pointer(1, 0, position);
    return error != 0 ? error : move_input_pointer(1, static_cast<std::uint32_t>(offset) - position, position);
}

bool standard_output_is_input()
{
    // A handle on DOS tells nothing that names its file (no inode, no
    // device and file number): two opens of one file cannot be told apart.
    // But two handles on one open (a launcher's 45h or 46h) are one entry
    // of DOS's file table: the job file table in the PSP (its far address
    // at 34h, its size at 32h) holds the same entry number for both. The
    // console's three handles are one entry too, and a device is no file.
    // DOS 2 keeps the table in the PSP itself, at 18h, 20 entries: the
    // pointer and size at 34h and 32h came with DOS 3.
    dos_registers version = {0x3000, 0, 0, 0};
    call(version);
    std::uint16_t entries = psp[0x18] | psp[0x19] << 8;  // of handles 0 and 1, low byte and high byte
    if ((version.ax & 0xff) >= 3) {
        const auto table_size = static_cast<std::uint16_t>(psp[0x32] | psp[0x33] << 8);
        const auto table_offset = static_cast<std::uint16_t>(psp[0x34] | psp[0x35] << 8);
        const auto table_segment = static_cast<std::uint16_t>(psp[0x36] | psp[0x37] << 8);
        if (table_size < 2) {
            return false;
        }
        asm volatile("pushw %%es\n\t"
                     "movw %1, %%es\n\t"
                     "movw %%es:(%2), %0\n\t"
                     "popw %%es"
                     : "=r"(entries)
                     : "r"(table_segment), "b"(table_offset)
                     : "memory");
    }
    // One entry is refused unless DOS says it is a device: a resident
    // program that fails 4400h leaves a file open on both.
    const unsigned input_entry = entries & 0xff;
    const unsigned output_entry = entries >> 8;
    std::uint16_t information = 0;
    return input_entry != 0xff && input_entry == output_entry &&
           (device_information(input_handle, information) != 0 || (information & character_device) == 0);
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    // A write of no bytes would cut a disk file off there: none is made.
    while (size > 0) {
        const std::size_t count = size < largest_transfer ? size : largest_transfer;
        dos_registers r = {0x4000, handle_of(stream), static_cast<std::uint16_t>(count), near_address(bytes)};
        const bool written = call(r);
        // cppcheck-suppress knownConditionTrueFalse ; int 21h set r.ax
        if (written && r.ax >= count) {
            bytes += count;
            size -= count;
            continue;
        }
        // A device has words of its own for a write cut short, and for
        // DOS's "not enough memory".
        bool device = false;
        is_character_device(handle_of(stream), device);
        if (written) {
            return device ? dos::device_short_code : disk_full;
        }
        return device && r.ax == 0x08 ? dos::device_failed_code : r.ax;
    }
    return 0;
}

bool is_terminal(text_stream stream)
{
    bool device = false;
    return is_character_device(handle_of(stream), device) && device;
}

const char* error_text(int error)
{
    return dos::error_text(error);
}

void end_process(int status)
{
    const auto ax = static_cast<std::uint16_t>(0x4c00 | (status & 0xff));
    asm volatile("int $0x21" : : "a"(ax));
    __builtin_unreachable();
}

}  // namespace platform
