# ARMv7-A Linux, hard float with NEON; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DIAGTAP_CROSS_TRIPLE arm-linux-gnueabihf)
set(DIAGTAP_TARGET_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(DIAGTAP_EMULATOR_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
