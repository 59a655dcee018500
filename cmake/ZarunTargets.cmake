# Folder-driven targets: every source below the named folders belongs to the
# target, so adding a file never needs an edit here.

# zarun_collect(<out> DIRS d... [EXCLUDE regex...] [ALSO glob...])
function(zarun_collect out)
  cmake_parse_arguments(Z "" "" "DIRS;EXCLUDE;ALSO" ${ARGN})
  set(files)
  foreach(d IN LISTS Z_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  foreach(rx IN LISTS Z_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${rx}")
  endforeach()
  foreach(g IN LISTS Z_ALSO)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${g})
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# zarun_add_library(<name> DIRS ... [EXCLUDE ...] [ALSO ...] [LINKS ...])
function(zarun_add_library name)
  cmake_parse_arguments(Z "" "" "DIRS;EXCLUDE;ALSO;LINKS" ${ARGN})
  zarun_collect(srcs DIRS ${Z_DIRS} EXCLUDE ${Z_EXCLUDE} ALSO ${Z_ALSO})
  if(NOT srcs)
    # A folder that has no sources yet still gives a linkable target.
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "namespace { [[maybe_unused]] int ${name}_empty = 0; }\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${Z_LINKS})
  zarun_precompile(${name})
endfunction()

# zarun_precompile(<target> [TESTS]): precompiles the heavy common headers
# for one target (ZARUN_PCH=OFF turns it off, e.g. to check that every file
# includes what it uses). The first library and the first test target build
# the header; every later one reuses it, so it is compiled twice per build,
# not once per target (the definitions the targets add do not touch it).
function(zarun_precompile name)
  if(NOT ZARUN_PCH)
    return()
  endif()
  if("TESTS" IN_LIST ARGN)
    set(kind TESTS)
    set(header ${PROJECT_SOURCE_DIR}/cmake/pch/zarun_test_pch.h)
  else()
    set(kind LIBS)
    set(header ${PROJECT_SOURCE_DIR}/cmake/pch/zarun_pch.h)
  endif()
  get_property(owner GLOBAL PROPERTY ZARUN_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${name} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${name} PRIVATE ${header})
    set_property(GLOBAL PROPERTY ZARUN_PCH_OWNER_${kind} ${name})
  endif()
endfunction()

# zarun_unity(<target> SOURCES <files> [ALONE <files>]): a unity build of the
# target in small batches. The files of one folder, in name order, form
# batches of at most ZARUN_UNITY_BATCH files, each compiled as one
# translation unit; so a new file moves only the batches of its own folder.
# The files of a batch share their file-local names (anonymous namespaces,
# static functions, using-directives, macros): a file whose names clash with
# a neighbour's goes in ALONE (give the path as in SOURCES) and compiles on
# its own, which is the whole fix of a clash. ZARUN_UNITY=OFF compiles every
# file on its own (e.g. to check that each includes what it uses).
function(zarun_unity target)
  cmake_parse_arguments(Z "" "" "SOURCES;ALONE" ${ARGN})
  if(NOT ZARUN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A source included into a unity file is no longer the main file, so GCC
  # warns for every test fixture in an anonymous namespace; the files of a
  # batch still share one translation unit, so the warning tells nothing.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  foreach(src IN LISTS Z_SOURCES)
    if(src IN_LIST Z_ALONE)
      continue()
    endif()
    get_filename_component(folder "${src}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "f_${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${ZARUN_UNITY_BATCH}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_property(SOURCE "${src}" PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
endfunction()
