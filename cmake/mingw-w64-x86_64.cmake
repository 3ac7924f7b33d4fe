# Cross build of the Windows module: x86-64 Windows with MinGW-w64's POSIX-
# threads compilers. The C and C++ runtimes are linked statically, so the
# built DLLs and executables import only the system's own DLLs and ours.
# Test executables run under wine64 through CTest's cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SGI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SGI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SGI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SGI_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${SGI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_AR ${SGI_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SGI_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${SGI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each image.
set(SGI_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${SGI_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${SGI_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${SGI_MINGW_STATIC_RUNTIME}")

# Wine runs the tests, with its own prefix inside this build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine64-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
