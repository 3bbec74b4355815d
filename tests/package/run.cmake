# Installs a build into a fresh prefix, then builds and runs the consumer in
# this folder against it twice: through find_package(zelktrace) and through
# pkg-config. Run by CTest as "cmake -P run.cmake" with:
#   ZELK_BUILD_DIR      the build tree to install
#   ZELK_WORK_DIR       scratch directory (emptied first)
#   ZELK_CONSUMER_DIR   this folder
#   ZELK_C_COMPILER, ZELK_CXX_COMPILER, ZELK_GENERATOR, ZELK_SANITIZE
#   ZELK_HAVE_CLI, ZELK_HAVE_FUNCTIONS   1 when those targets were built
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file_containing pattern text)
  file(GLOB found ${pattern})
  if(NOT found)
    message(FATAL_ERROR "no file ${pattern}")
  endif()
  list(GET found 0 first)
  file(READ ${first} content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${first} does not contain \"${text}\":\n${content}")
  endif()
endfunction()

# Runs a consumer with a trace of its own in a fresh directory.
function(run_traced name program items)
  set(dir ${ZELK_WORK_DIR}/trace-${name})
  file(MAKE_DIRECTORY ${dir})
  run(${CMAKE_COMMAND} -E env "ZELKQUARNTRACE=${items},PTH=${dir}" ${program})
  set(trace_dir ${dir} PARENT_SCOPE)
  set(run_output "${run_output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${ZELK_WORK_DIR})
set(prefix ${ZELK_WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${ZELK_BUILD_DIR} --prefix ${prefix})

# What a user of the package finds in the prefix: the library under its
# SONAME and development name, the headers, the command.
foreach(expected libzelktrace.so libzelktrace.so.1 libzelktrace.so.1.0.0)
  file(GLOB hit ${prefix}/lib*/${expected} ${prefix}/lib/*/${expected})
  if(NOT hit)
    message(FATAL_ERROR "${expected} is not installed")
  endif()
endforeach()
foreach(header zelktrace.h zelktrace.hpp)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "${header} not installed")
  endif()
endforeach()
if(ZELK_HAVE_CLI AND NOT EXISTS ${prefix}/bin/zelktrace)
  message(FATAL_ERROR "the zelktrace command is not installed")
endif()

set(flags "")
if(ZELK_SANITIZE)
  string(REPLACE ";" "," sanitizers "${ZELK_SANITIZE}")
  set(flags "-fsanitize=${sanitizers}")
endif()

# ---- find_package ------------------------------------------------------------
set(build ${ZELK_WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${ZELK_CONSUMER_DIR} -B ${build} -G ${ZELK_GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${ZELK_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${ZELK_CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}" -DZELK_EXPECT_FUNCTIONS=${ZELK_HAVE_FUNCTIONS})
run(${CMAKE_COMMAND} --build ${build})
run_traced(cmake ${build}/consumer AFS)
expect_file_containing(${trace_dir}/kx*.log "consumer at work")
if(ZELK_HAVE_FUNCTIONS)
  run_traced(functions ${build}/consumer_functions AFT)
  expect_file_containing(${trace_dir}/kx*.fmt "twice(int)")
endif()

# ---- pkg-config ----------------------------------------------------------------
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for the pkg-config half of this test")
endif()
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
run(${PKG_CONFIG} --modversion zelktrace)
string(STRIP "${run_output}" version)
if(NOT version STREQUAL "1.0.0")
  message(FATAL_ERROR "pkg-config reports version ${version}")
endif()
run(${PKG_CONFIG} --cflags --libs zelktrace)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${PKG_CONFIG} --variable=libdir zelktrace)
string(STRIP "${run_output}" libdir)
run(${PKG_CONFIG} --variable=includedir zelktrace)
string(STRIP "${run_output}" includedir)
# Paths to use as they are (an rpath, a search path): absolute, normalised,
# and the install's own.
foreach(path IN ITEMS "${libdir}" "${includedir}")
  cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
  if(NOT IS_ABSOLUTE "${path}" OR NOT path STREQUAL normal OR NOT path MATCHES "^${prefix}/")
    message(FATAL_ERROR "pkg-config gives \"${path}\", not a normalised path in ${prefix}")
  endif()
endforeach()
if(NOT EXISTS "${libdir}/libzelktrace.so" OR NOT EXISTS "${includedir}/zelktrace.h")
  message(FATAL_ERROR "pkg-config's libdir ${libdir} or includedir ${includedir} lacks the package")
endif()
run(${PKG_CONFIG} --variable=functionslibrary zelktrace)
string(STRIP "${run_output}" functions_library)
if(ZELK_HAVE_FUNCTIONS AND NOT EXISTS "${functions_library}")
  message(FATAL_ERROR "functionslibrary names no file: \"${functions_library}\"")
endif()

set(program ${ZELK_WORK_DIR}/pkg-consumer)
separate_arguments(extra UNIX_COMMAND "${flags}")
run(${ZELK_CXX_COMPILER} -std=c++17 ${extra} ${ZELK_CONSUMER_DIR}/consumer.cpp -o ${program}
    ${pc_flags} -Wl,-rpath,${libdir})
run_traced(pkgconfig ${program} AFS)
expect_file_containing(${trace_dir}/kx*.log "consumer at work")
if(ZELK_HAVE_FUNCTIONS)
  # The same instrumented program, built without the library and traced by
  # preloading it.
  set(program ${ZELK_WORK_DIR}/pkg-consumer-functions)
  run(${ZELK_CXX_COMPILER} ${extra} -finstrument-functions
      ${ZELK_CONSUMER_DIR}/consumer_functions.cpp -o ${program})
  set(dir ${ZELK_WORK_DIR}/trace-preload)
  file(MAKE_DIRECTORY ${dir})
  run(${CMAKE_COMMAND} -E env "ZELKQUARNTRACE=AFT,PTH=${dir}" "LD_PRELOAD=${functions_library}"
      ${program})
  expect_file_containing(${dir}/kx*.fmt "twice(int)")
endif()
message(STATUS "installed package consumed through CMake and pkg-config")
