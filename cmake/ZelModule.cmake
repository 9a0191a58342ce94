# Helpers that keep each folder's CMakeLists.txt to a line or two.

function(zel_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(name "${f}" NAME)
    if(NOT name STREQUAL "CMakeLists.txt")
      continue()
    endif()
    get_filename_component(dir "${f}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# Common settings of every target of the project.
function(zel_target_defaults target)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  target_compile_definitions(${target} PRIVATE ZEL_BUILDING_LIBRARY)
endfunction()

# A static library of the project: the SOURCES given, or else every .cpp
# file of the current folder, linked to DEPS.
function(zel_static_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  zel_target_defaults(${target})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  # zel_check_module_graph checks these for cycles.
  set_property(GLOBAL APPEND PROPERTY ZEL_STATIC_LIBRARIES ${target})
endfunction()

# A platform layer: static library zel_<name> from the .cpp files of the
# current folder.
function(zel_platform name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  zel_static_library(zel_${name} DEPS ${ARG_DEPS})
endfunction()

# A library module: static library zel_mod_<name> from the .cpp files of the
# current folder, linked whole into the shared library.
# With SOURCES, only those files (several modules may share a folder).
function(zel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  zel_static_library(zel_mod_${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZEL_MODULES zel_mod_${name})
endfunction()

# A GoogleTest executable. LABELS: unit, net, slow, and tsan for tests that
# CI also runs under the thread sanitizer. LOCKS: a ctest resource lock for
# tests that need a fixed port or another machine-wide resource. Tests link the module
# libraries directly; only tests of the shared library itself link
# zel_commonlib.
function(zel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${name}.cpp)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # gtest_discover_tests cannot carry a list-valued property, so several
  # labels become one ("unit_tsan"); ctest -L takes a regular expression, so
  # -L unit and -L tsan both select it.
  list(JOIN ARG_LABELS "_" labels)
  set(props LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LOCKS)
    list(GET ARG_LOCKS 0 lock)
    list(APPEND props RESOURCE_LOCK "${lock}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# A Google Benchmark executable.
function(zel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# The shared library: every module, whole, behind the export list.
function(zel_finish_shared_library)
  get_property(mods GLOBAL PROPERTY ZEL_MODULES)
  add_library(zel_commonlib SHARED "${CMAKE_SOURCE_DIR}/commonlib/dll_main.cpp")
  # Source-tree include paths stay private: the installed package exports
  # only the public headers below.
  target_include_directories(zel_commonlib PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
  target_compile_definitions(zel_commonlib PRIVATE ZEL_BUILDING_LIBRARY)
  if(mods)
    # Every object of every module goes in whole (modules also link each
    # other, which rules out a whole-archive link of their archives); the
    # archives follow only for their own dependencies.
    foreach(mod IN LISTS mods)
      target_sources(zel_commonlib PRIVATE "$<TARGET_OBJECTS:${mod}>")
    endforeach()
    target_link_libraries(zel_commonlib PRIVATE ${mods})
  endif()
  set(map "${CMAKE_SOURCE_DIR}/commonlib/exports.map")
  # -Bsymbolic-functions: the library's calls to its own exported functions
  # are bound inside it, so a host (or another library) that defines a
  # function of the same name, such as get_addr_ipv4 or zip_open, does not
  # take them over.
  target_link_options(zel_commonlib PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined"
    "LINKER:-Bsymbolic-functions")
  set_target_properties(zel_commonlib PROPERTIES
    LINK_DEPENDS "${map}"
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(zel_commonlib INTERFACE
    "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  # The C++ headers need C++17; C consumers are not affected.
  target_compile_features(zel_commonlib INTERFACE cxx_std_17)

  install(TARGETS zel_commonlib EXPORT zel_commonlibTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/include/zel" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT zel_commonlibTargets NAMESPACE zel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_commonlib)
  include(CMakePackageConfigHelpers)
  configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/zel_commonlibConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/zel_commonlibConfig.cmake"
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_commonlib)
  write_basic_package_version_file("${CMAKE_BINARY_DIR}/zel_commonlibConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
  install(FILES "${CMAKE_BINARY_DIR}/zel_commonlibConfig.cmake" "${CMAKE_BINARY_DIR}/zel_commonlibConfigVersion.cmake"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_commonlib)
  # The way up from <libdir>/pkgconfig to the prefix: "../.." for lib,
  # "../../.." for a multiarch lib/<triplet>.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "the pkg-config file is relocatable: give CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
  endif()
  file(RELATIVE_PATH ZEL_PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" ZEL_PC_PREFIX_FROM_PCDIR "${ZEL_PC_PREFIX_FROM_PCDIR}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/zel_commonlib.pc.in" "${CMAKE_BINARY_DIR}/zel_commonlib.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/zel_commonlib.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
