# The fuzz targets that take part in this build, shared by fuzz/CMakeLists.txt (libFuzzer and
# coverage builds) and fuzz/replay.cmake (the replay tests of the normal build).
#
# A target is one file fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput, with its seeds in
# fuzz/corpus/<name>/ and three header lines:
#   // fuzz-modules: <module> ...     modules it needs; left out when one is not built
#                                     ("tls": the library is built with VZKIT_TLS)
#   // fuzz-max-len: <bytes>          longest input scripts/fuzz_smoke.sh lets libFuzzer try
#   // fuzz-parser: <source> ...      the parser sources its coverage is reported for
# Nothing else is needed to add one: the builds and the script find it.
set(VZKIT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vzkit_fuzz_targets out_var)
  file(GLOB _sources CONFIGURE_DEPENDS ${VZKIT_FUZZ_DIR}/*_fuzz.cpp)
  list(SORT _sources)
  set(_names "")
  foreach(src IN LISTS _sources)
    get_filename_component(_file ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _name ${_file})
    file(STRINGS ${src} _line REGEX "^// fuzz-modules:" LIMIT_COUNT 1)
    if(NOT _line)
      message(FATAL_ERROR "${src} lacks its '// fuzz-modules: ...' line")
    endif()
    string(REGEX REPLACE "^// fuzz-modules:[ ]*" "" _mods "${_line}")
    string(REPLACE " " ";" _mods "${_mods}")
    set(_ok TRUE)
    foreach(m IN LISTS _mods)
      if(m STREQUAL "tls")
        if(NOT VZKIT_TLS_ENABLED)
          set(_ok FALSE)
        endif()
      elseif(NOT m IN_LIST VZKIT_ENABLED_MODULES)
        set(_ok FALSE)
      endif()
    endforeach()
    if(_ok)
      list(APPEND _names ${_name})
    endif()
  endforeach()
  set(${out_var} ${_names} PARENT_SCOPE)
endfunction()
