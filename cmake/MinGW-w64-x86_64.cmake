# Cross-builds the libraries as 64-bit Windows DLLs with MinGW-w64 (Debian:
# g++-mingw-w64-x86-64-posix, whose POSIX thread model gives std::thread and
# std::mutex) and runs the programs it builds under wine64, so that ctest and
# GoogleTest's test discovery work as on Linux.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW-w64-x86_64.cmake
# Third-party packages are looked for only under CMAKE_FIND_ROOT_PATH (the
# cross compiler's own tree, and whatever LUMENFOLD_WINDOWS_PREFIXES adds), so
# that no library or header built for Linux is picked up by accident.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMENFOLD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMENFOLD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMENFOLD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMENFOLD_MINGW_TRIPLET}-windres)

# LUMENFOLD_WINDOWS_PREFIXES: folders holding packages built for Windows
# (GoogleTest, SQLite, libsodium), searched as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMENFOLD_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMENFOLD_MINGW_TRIPLET} ${LUMENFOLD_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs wine64 outside the search path.
find_program(LUMENFOLD_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LUMENFOLD_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMENFOLD_WINE64})
endif()
