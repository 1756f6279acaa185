# AArch64 Linux with Clang, on the libraries and linker of Debian's cross
# GCC; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(DIAGTAP_TEST_EMULATOR "qemu-aarch64-static -cpu cortex-a53"
    CACHE STRING "Command prefix that runs the target's programs")
separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND
                   "${DIAGTAP_TEST_EMULATOR}")
set(DIAGTAP_STATIC ON CACHE BOOL "Link the program and the tests statically")
