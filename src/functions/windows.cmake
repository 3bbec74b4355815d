# Function tracing on Windows: zelktrace-functions.dll, with its import
# library libzelktrace-functions.dll.a, linked by a program built with
# -finstrument-functions (Windows has no preloading). It exports the
# compiler's two hooks under their plain C names, names functions from the
# modules' own symbols and places them by their DWARF line tables
# (symbols_pe.cpp, dwarf_lines.cpp). Included by CMakeLists.txt.

# The parts without the hooks, also linked into the tests.
add_library(zelktrace_functions_core STATIC settings.cpp address_map.cpp symbols_pe.cpp dwarf_lines.cpp)
target_include_directories(zelktrace_functions_core
  PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
zelk_enable_warnings(zelktrace_functions_core)

add_library(zelktrace-functions SHARED hooks.cpp error_win32.cpp)
set_target_properties(zelktrace-functions PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
target_link_libraries(zelktrace-functions PRIVATE zelktrace zelktrace_functions_core)
zelk_enable_warnings(zelktrace-functions)
# Nothing of this library may call the hooks it defines.
foreach(target zelktrace_functions_core zelktrace-functions)
  target_compile_options(${target} PRIVATE -fno-instrument-functions)
endforeach()

if(NOT ZELKTRACE_BUILD_TESTS)
  return()
endif()

# The test programs of tests/functions_win_test.cpp, at -O0 so that every
# function keeps its own symbol: a program linking the library and a DLL of
# its own, the DLL stripped to its export table, the program with its DWARF
# line table; and the same DLL without instrumentation, for the tests that
# name addresses in their own process.
set(_zelk_fn_demo ${PROJECT_SOURCE_DIR}/tests/functions)
add_library(zelk_fn_win_lib SHARED ${_zelk_fn_demo}/fn_win_lib.cpp)
target_compile_options(zelk_fn_win_lib PRIVATE -finstrument-functions -O0)
target_link_libraries(zelk_fn_win_lib PRIVATE zelktrace-functions)
add_library(zelk_fn_win_plain SHARED ${_zelk_fn_demo}/fn_win_lib.cpp)
target_compile_options(zelk_fn_win_plain PRIVATE -O0)
foreach(library zelk_fn_win_lib zelk_fn_win_plain)
  set_target_properties(${library} PROPERTIES PREFIX "")
  add_custom_command(TARGET ${library} POST_BUILD
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${library}>
    VERBATIM)
endforeach()
add_executable(zelk_fn_win_demo ${_zelk_fn_demo}/fn_win_demo.cpp)
target_compile_options(zelk_fn_win_demo PRIVATE -finstrument-functions -O0 -g)
target_link_libraries(zelk_fn_win_demo PRIVATE zelk_fn_win_lib zelktrace-functions)

# Wires the test once the tests folder has made its target (tests/ is added
# after this folder).
function(zelk_functions_win_wire_test)
  if(NOT TARGET functions_win_test)
    return()
  endif()
  target_link_libraries(functions_win_test PRIVATE zelktrace_functions_core)
  # Its own functions are placed by its line table, whatever the build type.
  target_compile_options(functions_win_test PRIVATE -g)
  # The programs and DLLs are found beside the test, in bin/.
  target_compile_definitions(functions_win_test PRIVATE ZELK_FN_WIN_DEMO="$<TARGET_FILE_NAME:zelk_fn_win_demo>")
  add_dependencies(functions_win_test zelktrace-functions zelk_fn_win_demo zelk_fn_win_lib zelk_fn_win_plain)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zelk_functions_win_wire_test)
