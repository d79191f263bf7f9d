# python_add_library for a cross build of CPython 3.12 extension modules for
# Windows x64 (with the toolchain windows/zig-ucrt.cmake or
# windows/mingw-w64.cmake), where no Python of the target can be found or
# run. The headers are the installed CPython's own Include/
# (VELMORA_CROSS_PYTHON_HEADERS), copied without the build machine's
# pyconfig.h and with windows/pyconfig.h in its place: Python.h includes
# "pyconfig.h", which finds the file beside it before any include path.
# Each module links against an import library for python312.dll that lists
# the C API its own objects use, made from them at its link step
# (windows/python_implib.py).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "VELMORA_CROSS_PYTHON_HEADERS builds for Windows x64 only "
                      "(-DCMAKE_TOOLCHAIN_FILE=windows/zig-ucrt.cmake or windows/mingw-w64.cmake)")
endif()
set(VELMORA_HOST_PYTHON "python3" CACHE FILEPATH
    "The build machine's Python, which makes each module's import library")

file(READ "${VELMORA_CROSS_PYTHON_HEADERS}/patchlevel.h" _velmora_patchlevel)
if(NOT _velmora_patchlevel MATCHES "#define PY_MAJOR_VERSION[ \t]+3\n"
   OR NOT _velmora_patchlevel MATCHES "#define PY_MINOR_VERSION[ \t]+12\n")
  message(FATAL_ERROR "${VELMORA_CROSS_PYTHON_HEADERS} holds no CPython 3.12 headers")
endif()
set(VELMORA_PYTHON_INCLUDE "${CMAKE_BINARY_DIR}/python312-include")
file(REMOVE_RECURSE "${VELMORA_PYTHON_INCLUDE}")
file(COPY "${VELMORA_CROSS_PYTHON_HEADERS}/" DESTINATION "${VELMORA_PYTHON_INCLUDE}"
     PATTERN pyconfig.h EXCLUDE)
configure_file("${CMAKE_CURRENT_LIST_DIR}/pyconfig.h" "${VELMORA_PYTHON_INCLUDE}/pyconfig.h"
               COPYONLY)

# python_add_library(name MODULE [WITH_SOABI] sources...): name.pyd, or with
# WITH_SOABI name.cp312-win_amd64.pyd, as CPython 3.12 on Windows x64 names them.
function(python_add_library name kind)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "WITH_SOABI" "" "")
  if(NOT kind STREQUAL "MODULE")
    message(FATAL_ERROR "python_add_library(${name} ${kind}): the cross build makes modules only")
  endif()
  add_library(${name} MODULE ${ARG_UNPARSED_ARGUMENTS})
  set(suffix .pyd)
  if(ARG_WITH_SOABI)
    set(suffix .cp312-win_amd64.pyd)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ${suffix})
  target_include_directories(${name} SYSTEM PRIVATE "${VELMORA_PYTHON_INCLUDE}")
  set(implib "${CMAKE_CURRENT_BINARY_DIR}/python312-implib/${name}")
  add_custom_command(TARGET ${name} PRE_LINK
    COMMAND "${VELMORA_HOST_PYTHON}" "${CMAKE_SOURCE_DIR}/windows/python_implib.py"
            --nm "${CMAKE_NM}" --dlltool "${CMAKE_DLLTOOL}" --headers "${VELMORA_PYTHON_INCLUDE}"
            --out "${implib}" "$<TARGET_OBJECTS:${name}>"
    COMMAND_EXPAND_LISTS VERBATIM)
  target_link_directories(${name} PRIVATE "${implib}")
  target_link_libraries(${name} PRIVATE python312)
endfunction()
