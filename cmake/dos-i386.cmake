# Cross-compiling QUIPSCAN.COM, a DOS .COM program for an 80386 or later,
# with Debian's g++-i686-linux-gnu (which lives beside the other cross
# compilers, where g++-multilib would remove them). The compiler makes
# 16-bit code with -m16; the program is freestanding, with its start-up and
# the few functions the compiler calls on its own in the DOS layer, and
# cmake/dos-com.ld puts it all in one segment. Its tests run under DOSBox.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(QUIPSCAN_DOS ON)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Nothing links without the start-up and the linker script: the compiler
# checks build a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector \
-fno-asynchronous-unwind-tables -fno-threadsafe-statics -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-m16 -nostdlib -static -no-pie -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
