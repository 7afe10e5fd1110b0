# Cross build for Windows x86-64 with Debian's MinGW-w64 toolchain (POSIX threads model, so that
# std::thread and std::jthread work). Programs built here run under wine64 (tests, the build's own
# tools), which CMake uses as the emulator of every executable target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELTAGUI_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PELTAGUI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELTAGUI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELTAGUI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELTAGUI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wine-run: wine64 in a prefix of the build's own, without Wine's debug output.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

# The C and C++ run-time (libgcc, libstdc++, winpthread) linked statically: the programs need no
# DLL beside them but the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
