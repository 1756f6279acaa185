# AArch64 Linux with Debian's cross GCC; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DIAGTAP_CROSS_TRIPLE aarch64-linux-gnu)
set(DIAGTAP_EMULATOR_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
