# AArch64 Linux with Clang, on the libraries and linker of Debian's cross
# GCC; the tests run under qemu-user. The preset names the Clang release.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DIAGTAP_CROSS_TRIPLE aarch64-linux-gnu)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
endif()
set(CMAKE_C_COMPILER_TARGET ${DIAGTAP_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${DIAGTAP_CROSS_TRIPLE})
set(DIAGTAP_EMULATOR_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
