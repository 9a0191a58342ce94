# libFuzzer targets. The sources under test are compiled into the target
# itself so that they carry the fuzzer's coverage instrumentation; the
# libraries it links bring the rest.
#
#   zel_fuzz_target(name SOURCES ... [LIBS ...] [INCLUDES ...])
#   zel_fuzz_run(name DICT file CORPUS dir [WORK subdir] [MAX_LEN n])
#
# A run is bounded (30 s) and starts from the seed corpus in the source tree;
# new inputs go to a scratch corpus in the build tree.
function(zel_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include" ${F_INCLUDES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZEL_FUZZ_TARGETS ${name})
endfunction()

function(zel_fuzz_run name)
  if(NOT ZEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "DICT;CORPUS;WORK;MAX_LEN" "" ${ARGN})
  if(NOT F_WORK)
    set(F_WORK corpus)
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${F_WORK}")
  file(MAKE_DIRECTORY "${work}")
  set(max_len)
  if(F_MAX_LEN)
    set(max_len "-max_len=${F_MAX_LEN}")
  endif()
  add_test(NAME ${name}_bounded
    COMMAND ${name} -max_total_time=30 -timeout=10 -rss_limit_mb=2048 ${max_len}
      "-dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT}" "${work}" "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
  set_tests_properties(${name}_bounded PROPERTIES LABELS "slow;fuzz" TIMEOUT 120)
endfunction()
