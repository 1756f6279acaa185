# Prints the command prefix that runs the programs of a build on their
# processor (empty: natively), as its cache holds it:
#   cmake -D dir=build/cross-armv6hf -P cmake/emulator.cmake
load_cache(${dir} READ_WITH_PREFIX "" DIAGTAP_TEST_EMULATOR)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${DIAGTAP_TEST_EMULATOR}")
