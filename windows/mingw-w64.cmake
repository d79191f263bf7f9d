# CMake toolchain: Windows x64 from Linux with Debian's MinGW-w64 GCC
# (g++-mingw-w64-x86-64-posix: the posix thread model, which std::thread
# needs), against msvcrt.dll, the C runtime Debian's MinGW-w64 is built for.
# scripts/windows-check drives CMakeLists.txt with it as the second compiler,
# beside the UCRT build of windows/zig-ucrt.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELMORA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW}-windres)
set(CMAKE_NM ${VELMORA_MINGW}-nm)
set(CMAKE_DLLTOOL ${VELMORA_MINGW}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The MinGW runtime (libgcc, libstdc++, winpthread) linked in, so that the
# modules and the self-test need no DLL but Windows' own and python312.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
