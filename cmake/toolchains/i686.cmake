# i686 Linux with Debian's cross GCC. The tests run under qemu-user on a
# Pentium II model (i686, no SSE), because not every x86-64 kernel runs
# 32-bit programs (without IA-32 emulation their exec fails with ENOEXEC);
# -DDIAGTAP_TEST_EMULATOR= (empty) runs them natively where it does.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DIAGTAP_CROSS_TRIPLE i686-linux-gnu)
set(DIAGTAP_EMULATOR_CPU pentium2)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
