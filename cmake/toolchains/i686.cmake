# i686 Linux with Debian's cross GCC. The tests run under qemu-user on a
# Pentium II model (i686, no SSE), because not every x86-64 kernel runs
# 32-bit programs (without IA-32 emulation their exec fails with ENOEXEC);
# -DDIAGTAP_TEST_EMULATOR= (empty) runs them natively where it does.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(DIAGTAP_TEST_EMULATOR "qemu-i386-static -cpu pentium2"
    CACHE STRING "Command prefix that runs the target's programs")
separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND
                   "${DIAGTAP_TEST_EMULATOR}")
set(DIAGTAP_STATIC ON CACHE BOOL "Link the program and the tests statically")
