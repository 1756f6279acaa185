# ARMv7-A Linux, hard float with NEON; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DIAGTAP_CROSS_TRIPLE arm-linux-gnueabihf)
set(DIAGTAP_TARGET_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
# Debian's ARM C libraries come without the start file of a static
# position-independent executable (rcrt1.o), so -static-pie cannot link:
# a plain static executable at a fixed address, hardened otherwise.
set(DIAGTAP_STATIC_PIE OFF)
set(DIAGTAP_EMULATOR_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
