# ARMv7-A Linux, hard float with NEON; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(DIAGTAP_TEST_EMULATOR "qemu-arm-static -cpu cortex-a7"
    CACHE STRING "Command prefix that runs the target's programs")
separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND
                   "${DIAGTAP_TEST_EMULATOR}")
set(DIAGTAP_STATIC ON CACHE BOOL "Link the program and the tests statically")
