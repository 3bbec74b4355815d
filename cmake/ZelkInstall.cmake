# Installation: the shared library with its versioned SONAME, the headers,
# the zelktrace command, the function-tracing library, a CMake package
# (find_package(zelktrace) gives zelktrace::zelktrace and, where built,
# zelktrace::functions) and the pkg-config file zelktrace.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelktrace)

install(TARGETS zelktrace EXPORT zelktraceTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelktrace.h ${PROJECT_SOURCE_DIR}/include/zelktrace.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

if(TARGET zelktrace-functions)
  set_target_properties(zelktrace-functions PROPERTIES EXPORT_NAME functions)
  install(TARGETS zelktrace-functions EXPORT zelktraceTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
  set(ZELK_PC_FUNCTIONS_LIBRARY "\${libdir}/libzelktrace-functions.so")
else()
  set(ZELK_PC_FUNCTIONS_LIBRARY "")
endif()

if(TARGET zelktrace-cli)
  install(TARGETS zelktrace-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

install(EXPORT zelktraceTargets NAMESPACE zelktrace:: DESTINATION ${ZELK_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelktraceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelktraceConfig.cmake INSTALL_DESTINATION ${ZELK_INSTALL_CMAKEDIR})
# The SONAME changes with the major version, so only that must match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelktraceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelktraceConfig.cmake
  ${PROJECT_BINARY_DIR}/zelktraceConfigVersion.cmake
  DESTINATION ${ZELK_INSTALL_CMAKEDIR} COMPONENT Development)

# The pkg-config file names the prefix the install goes to (--prefix given
# at install time, else CMAKE_INSTALL_PREFIX) as a normalised absolute path,
# so that `pkg-config --variable=libdir` gives a path to use as it is (an
# rpath, say). It is written when installing, beneath DESTDIR where that is
# set; the build tree keeps its template.
set(ZELK_PC_PREFIX "@ZELK_PC_INSTALL_PREFIX@")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZELK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZELK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZELK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZELK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelktrace.pc.in ${PROJECT_BINARY_DIR}/zelktrace.pc.in @ONLY)
install(CODE "
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE ZELK_PC_INSTALL_PREFIX)
  string(REGEX REPLACE \"/+$\" \"\" ZELK_PC_INSTALL_PREFIX \"\${ZELK_PC_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/zelktrace.pc.in\" \"${PROJECT_BINARY_DIR}/zelktrace.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/zelktrace.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT Development)

# A consumer built out of tree against a fresh install, with CMake and
# with pkg-config (tests/package).
if(ZELKTRACE_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package_consumer
    COMMAND ${CMAKE_COMMAND}
      -DZELK_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DZELK_WORK_DIR=${PROJECT_BINARY_DIR}/package-test
      -DZELK_CONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/package
      -DZELK_C_COMPILER=${CMAKE_C_COMPILER}
      -DZELK_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DZELK_SANITIZE=${ZELKTRACE_SANITIZE}"
      "-DZELK_GENERATOR=${CMAKE_GENERATOR}"
      -DZELK_HAVE_CLI=$<TARGET_EXISTS:zelktrace-cli>
      -DZELK_HAVE_FUNCTIONS=$<TARGET_EXISTS:zelktrace-functions>
      -P ${PROJECT_SOURCE_DIR}/tests/package/run.cmake)
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 300)
endif()
