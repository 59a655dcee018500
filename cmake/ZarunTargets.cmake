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
