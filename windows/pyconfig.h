/* pyconfig.h for building extension modules of CPython 3.12 for Windows x64
   (python312.dll, as python.org builds it with MSVC) with a cross compiler,
   here clang for x86_64-windows-gnu or MinGW-w64's GCC. CPython's own
   Include/ headers read it in place of the pyconfig.h that configure wrote
   for the build machine. It states what the headers need to lay out the
   interpreter's structs and declare its API as the Windows build does;
   nothing here configures the interpreter itself. Windows is LLP64: long
   stays 32 bits beside 64-bit pointers. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes CPython for Windows x64 only"
#endif

/* The platform names the headers test. */
#define MS_WIN32  /* any Win32 API, 64-bit included */
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS /* threads are Windows threads, not pthreads */

/* Sizes as MSVC has them for x64 (LLP64). */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4 /* MSVC's off_t is a long */
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2 /* UTF-16 */
#define SIZEOF__BOOL 1
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
/* SIZEOF_PID_T stays undefined: the headers then take a pid as an int,
   which is what Windows' getpid() returns. */
#define HAVE_LARGEFILE_SUPPORT 1
#define HAVE_WCHAR_H 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
/* Little-endian: WORDS_BIGENDIAN stays undefined. Py_ssize_t then comes out
   as intptr_t (64 bits), as the Windows build's __int64. */

/* Linkage: the interpreter lives in python312.dll, so its functions and data
   are declared __declspec(dllimport), and PyMODINIT_FUNC exports a module's
   PyInit_<name> with __declspec(dllexport) (exports.h, pyport.h). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* The compiler must agree with the sizes above, or the structs it lays out
   are not the interpreter's. */
#ifdef __cplusplus
#define Py_WINDOWS_SIZE_CHECK(type, size) static_assert(sizeof(type) == (size), #type)
#else
#define Py_WINDOWS_SIZE_CHECK(type, size) _Static_assert(sizeof(type) == (size), #type)
#endif
Py_WINDOWS_SIZE_CHECK(short, SIZEOF_SHORT);
Py_WINDOWS_SIZE_CHECK(int, SIZEOF_INT);
Py_WINDOWS_SIZE_CHECK(long, SIZEOF_LONG);
Py_WINDOWS_SIZE_CHECK(long long, SIZEOF_LONG_LONG);
Py_WINDOWS_SIZE_CHECK(void*, SIZEOF_VOID_P);
Py_WINDOWS_SIZE_CHECK(__SIZE_TYPE__, SIZEOF_SIZE_T);
Py_WINDOWS_SIZE_CHECK(__WCHAR_TYPE__, SIZEOF_WCHAR_T);
Py_WINDOWS_SIZE_CHECK(double, SIZEOF_DOUBLE);
#undef Py_WINDOWS_SIZE_CHECK

#endif /* Py_CONFIG_H */
