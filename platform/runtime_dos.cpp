// What the compiler calls on its own in a freestanding DOS program: the
// C library's block moves and searches, and libgcc's 64-bit count of
// trailing zeros, whose 32-bit build cannot be linked into 16-bit code
// (the ones of a word are added up in place, builder/scanners/chunk.h).
// The string instructions do the block work; every count is well below
// 64 KiB.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t size)
{
    void* to = destination;
    asm volatile("rep movsb (%%esi), %%es:(%%edi)" : "+D"(to), "+S"(source), "+c"(size) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, std::size_t size)
{
    if (destination <= source || static_cast<const char*>(source) + size <= destination) {
        return memcpy(destination, source, size);
    }
    // Overlapping with the source below: from the last byte down.
    void* to = static_cast<char*>(destination) + size - 1;
    const void* from = static_cast<const char*>(source) + size - 1;
    asm volatile("std\n\trep movsb (%%esi), %%es:(%%edi)\n\tcld" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return destination;
}

void* memset(void* destination, int value, std::size_t size)
{
    void* to = destination;
    asm volatile("rep stosb %%al, %%es:(%%edi)" : "+D"(to), "+c"(size) : "a"(value) : "memory");
    return destination;
}

// With the string instruction: the scanner of the DOS program finds its
// stops with it, a byte a step.
void* memchr(const void* bytes, int value, std::size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    const auto* at = static_cast<const unsigned char*>(bytes);
    bool found = false;
    asm("repne scasb %%es:(%%edi), %%al" : "+D"(at), "+c"(size), "=@ccz"(found) : "a"(value) : "memory");
    return found ? const_cast<unsigned char*>(at - 1) : nullptr;
}

std::size_t strlen(const char* text)
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

int __ctzdi2(std::uint64_t bits)
{
    const auto low = static_cast<std::uint32_t>(bits);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<std::uint32_t>(bits >> 32));
}

}  // extern "C"
