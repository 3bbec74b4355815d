# Cross build for 32-bit Windows with mingw-w64, tests run under Wine:
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-i686.cmake
#   cmake --build build-win && ctest --test-dir build-win
# The posix thread variant of the compilers is the one whose libstdc++ has
# std::thread (the tests use it); the library itself starts no threads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZELK_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZELK_MINGW_PREFIX}-gcc-posix ${ZELK_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELK_MINGW_PREFIX}-g++-posix ${ZELK_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_MINGW_PREFIX}-windres)
find_program(ZELK_MINGW_OBJDUMP NAMES ${ZELK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, try_run and CTest run through Wine.
find_program(ZELK_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_WINE})
