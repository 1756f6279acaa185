# ARMv6 (ARM1176) Linux with hardware floating point, as on the first
# single-board computers of that family.
#
# Debian's armhf libraries are ARMv7 Thumb-2 code (SIGILL on ARMv6), so this
# builds with the armel toolchain, whose libraries are ARMv5TE code, and
# passes floating point in core registers (softfp): the ELF header says
# soft-float ABI. A static executable loads no library of the system, so it
# runs on hard-float ARMv6 systems all the same.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(DIAGTAP_TEST_EMULATOR "qemu-arm-static -cpu arm1176"
    CACHE STRING "Command prefix that runs the target's programs")
separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND
                   "${DIAGTAP_TEST_EMULATOR}")
set(DIAGTAP_STATIC ON CACHE BOOL "Link the program and the tests statically")
