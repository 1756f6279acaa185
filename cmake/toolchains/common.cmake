# What every target's toolchain file shares. A target's file sets what is
# its own, then includes this one:
#   DIAGTAP_CROSS_TRIPLE   the GNU triple of Debian's cross toolchain, whose
#                          root /usr/<triple> holds the target's libraries
#                          (unset: the host's own compiler and libraries)
#   DIAGTAP_TARGET_FLAGS   code generation flags for C and C++
#   DIAGTAP_EMULATOR_CPU   the processor model qemu-user runs the tests on
# and CMAKE_SYSTEM_PROCESSOR, and the compilers where they are not the
# triple's GCC.
if(DIAGTAP_CROSS_TRIPLE)
  set(CMAKE_SYSTEM_NAME Linux)
  if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER ${DIAGTAP_CROSS_TRIPLE}-gcc)
  endif()
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER ${DIAGTAP_CROSS_TRIPLE}-g++)
  endif()
  set(CMAKE_FIND_ROOT_PATH /usr/${DIAGTAP_CROSS_TRIPLE})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

if(DIAGTAP_TARGET_FLAGS)
  set(CMAKE_CXX_FLAGS_INIT "${DIAGTAP_TARGET_FLAGS}")
  set(CMAKE_C_FLAGS_INIT "${DIAGTAP_TARGET_FLAGS}")
endif()

# qemu-user names its emulators after the architecture, not the processor.
if(DIAGTAP_EMULATOR_CPU)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(qemu_arch arm)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(qemu_arch i386)
  else()
    set(qemu_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(DIAGTAP_TEST_EMULATOR "qemu-${qemu_arch}-static -cpu ${DIAGTAP_EMULATOR_CPU}"
      CACHE STRING "Command prefix that runs the target's programs")
  separate_arguments(CMAKE_CROSSCOMPILING_EMULATOR UNIX_COMMAND
                     "${DIAGTAP_TEST_EMULATOR}")
endif()

# Static, so that one file runs on any system of its processor, and an
# emulator runs every test binary without the target's libraries.
set(DIAGTAP_STATIC ON CACHE BOOL "Link the program and the tests statically")
# The release builds: hardened as the distribution's packages are, and
# position-independent where the target's C library has the start file of
# a static PIE (rcrt1.o); a target's file that lacks it says so and sets
# DIAGTAP_STATIC_PIE OFF.
set(DIAGTAP_HARDEN ON CACHE BOOL "Build with the distribution's hardening flags")
if(NOT DEFINED DIAGTAP_STATIC_PIE)
  set(DIAGTAP_STATIC_PIE ON)
endif()
set(DIAGTAP_STATIC_PIE ${DIAGTAP_STATIC_PIE} CACHE BOOL
    "Link the static program position-independent (-static-pie)")
