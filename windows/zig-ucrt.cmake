# CMake toolchain: Windows x64 from Linux against the Universal CRT, as
# CPython 3.12's own Windows build links it (ucrtbase.dll through the
# api-ms-win-crt-* sets), with the clang inside PyPI's ziglang package for
# the target x86_64-windows-gnu: MinGW-w64's headers and import libraries in
# their UCRT flavour, lld, and LLVM's libc++ linked in statically. The target
# names no CPU, so code is for the x86-64 baseline. scripts/windows-check
# installs the package (windows/requirements.txt) and passes its zig program
# as VELMORA_ZIG.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
# The compiler checks' inner projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_ZIG)
if(NOT VELMORA_ZIG)
  message(FATAL_ERROR "windows/zig-ucrt.cmake needs -DVELMORA_ZIG=<the ziglang package's zig>")
endif()
set(VELMORA_WINDOWS_TARGET x86_64-windows-gnu)
set(CMAKE_C_COMPILER "${VELMORA_ZIG}" cc -target ${VELMORA_WINDOWS_TARGET})
set(CMAKE_CXX_COMPILER "${VELMORA_ZIG}" c++ -target ${VELMORA_WINDOWS_TARGET})
# zig's dlltool is llvm-dlltool; binutils' nm reads COFF objects.
set(CMAKE_DLLTOOL "${VELMORA_ZIG}" dlltool)
set(CMAKE_NM nm)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
