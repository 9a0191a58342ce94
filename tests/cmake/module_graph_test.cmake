# Script-mode test of the cycle search behind the configure-time check of
# the module graph: cmake -P module_graph_test.cmake fails on a wrong answer.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ZelModuleGraph.cmake")

set(failures 0)
macro(expect_cycle what want)
  zel_graph_cycle(got NODES ${nodes})
  if(NOT got STREQUAL "${want}")
    message(SEND_ERROR "${what}: got \"${got}\", want \"${want}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# One-way layers, with a diamond and an edge to an outside library.
set(nodes runtime util trace detect api)
set(ZEL_GRAPH_DEPS_api detect runtime)
set(ZEL_GRAPH_DEPS_detect runtime util)
set(ZEL_GRAPH_DEPS_runtime util trace OpenSSL::Crypto)
set(ZEL_GRAPH_DEPS_util trace)
set(ZEL_GRAPH_DEPS_trace "")
expect_cycle("acyclic" "")

# The three-module loop, reached from a node outside it.
set(nodes api base msg socket)
set(ZEL_GRAPH_DEPS_api base)
set(ZEL_GRAPH_DEPS_base msg)
set(ZEL_GRAPH_DEPS_msg socket)
set(ZEL_GRAPH_DEPS_socket base)
expect_cycle("three-module loop" "base -> msg -> socket -> base")

# A library that names itself.
set(nodes lone)
set(ZEL_GRAPH_DEPS_lone lone)
expect_cycle("self edge" "lone -> lone")

# Two nodes naming each other, behind an edge to a name not in the graph.
set(nodes a b)
set(ZEL_GRAPH_DEPS_a elsewhere b)
set(ZEL_GRAPH_DEPS_b a)
expect_cycle("pair" "a -> b -> a")

if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
