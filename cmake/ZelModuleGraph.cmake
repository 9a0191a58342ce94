# The dependency graph of the project's static libraries must have no
# cycle: a cycle makes the order of archives on a static link line decide
# whether a test links, and hides which layer owns what.

# zel_graph_cycle(<out> NODES <node>...): one cycle of the graph as
# "a -> b -> a", or empty when there is none. The edges of a node are read
# from the variable ZEL_GRAPH_DEPS_<node>; edges to names outside NODES are
# ignored. Usable in script mode (the graph test drives it there).
function(zel_graph_cycle out)
  cmake_parse_arguments(ARG "" "" "NODES" ${ARGN})
  # Peel off nodes whose remaining edges all lead to peeled nodes; what is
  # left lies on a cycle or leads into one.
  set(left ${ARG_NODES})
  set(progress TRUE)
  while(progress)
    set(progress FALSE)
    set(next "")
    foreach(node IN LISTS left)
      set(blocked FALSE)
      foreach(dep IN LISTS ZEL_GRAPH_DEPS_${node})
        if(dep IN_LIST left)
          set(blocked TRUE)
          break()
        endif()
      endforeach()
      if(blocked)
        list(APPEND next ${node})
      else()
        set(progress TRUE)
      endif()
    endforeach()
    set(left ${next})
  endwhile()
  if(NOT left)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # Every node left has an edge to another one left: follow first edges
  # until a node repeats; the walk from its first visit is a cycle.
  list(GET left 0 node)
  set(path "")
  while(NOT node IN_LIST path)
    list(APPEND path ${node})
    foreach(dep IN LISTS ZEL_GRAPH_DEPS_${node})
      if(dep IN_LIST left)
        set(node ${dep})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path ${node} start)
  list(SUBLIST path ${start} -1 cycle)
  list(APPEND cycle ${node})
  list(JOIN cycle " -> " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fails the configure step when the static libraries made through
# zel_static_library depend on each other in a cycle.
function(zel_check_module_graph)
  get_property(nodes GLOBAL PROPERTY ZEL_STATIC_LIBRARIES)
  foreach(node IN LISTS nodes)
    get_target_property(ZEL_GRAPH_DEPS_${node} ${node} LINK_LIBRARIES)
    if(NOT ZEL_GRAPH_DEPS_${node})
      set(ZEL_GRAPH_DEPS_${node} "")
    endif()
  endforeach()
  zel_graph_cycle(cycle NODES ${nodes})
  if(cycle)
    message(FATAL_ERROR "Static libraries depend on each other in a cycle: ${cycle}")
  endif()
endfunction()
