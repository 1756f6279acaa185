# ARMv6 (ARM1176) Linux with hardware floating point, as on the first
# single-board computers of that family.
#
# Debian's armhf libraries are ARMv7 Thumb-2 code (SIGILL on ARMv6), so this
# builds with the armel toolchain, whose libraries are ARMv5TE code, and
# passes floating point in core registers (softfp): the ELF header says
# soft-float ABI. A static executable loads no library of the system, so it
# runs on hard-float ARMv6 systems all the same.
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(DIAGTAP_CROSS_TRIPLE arm-linux-gnueabi)
set(DIAGTAP_TARGET_FLAGS "-march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp")
# Debian's ARM C libraries come without the start file of a static
# position-independent executable (rcrt1.o), so -static-pie cannot link:
# a plain static executable at a fixed address, hardened otherwise.
set(DIAGTAP_STATIC_PIE OFF)
set(DIAGTAP_EMULATOR_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
