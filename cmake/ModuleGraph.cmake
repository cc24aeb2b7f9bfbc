# The modules' dependencies as a checked fact, not a promise.
#
# quillon_check_module_graph(MODULES ... OUT file): each module is a folder of src/ and the
# libraries and programs it defines. A module may link, and include headers of, only modules
# listed before it in MODULES, so no cycle can form; a link or an #include "other/..." that
# breaks this stops the configuration with the offending target or file named. The graph
# found (each module's direct uses, in MODULES order) is written to OUT, one line per module,
# "module -> used, used"; a test compares it with the lines in README.md.
function(quillon_check_module_graph)
  cmake_parse_arguments(ARG "" "OUT" "MODULES" ${ARGN})
  set(index 0)
  foreach(module IN LISTS ARG_MODULES)
    get_directory_property(targets DIRECTORY "${PROJECT_SOURCE_DIR}/src/${module}" BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      set(module_of_${target} ${module})
    endforeach()
    set(targets_of_${module} ${targets})
    set(index_of_${module} ${index})
    math(EXPR index "${index} + 1")
  endforeach()

  set(errors "")
  set(graph "")
  foreach(module IN LISTS ARG_MODULES)
    # Links: what each of the module's targets names in target_link_libraries.
    set(uses "")
    foreach(target IN LISTS targets_of_${module})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
      elseif(NOT type STREQUAL "UTILITY")
        get_target_property(libs ${target} LINK_LIBRARIES)
      else()
        set(libs "")
      endif()
      foreach(lib IN LISTS libs)
        if(NOT DEFINED module_of_${lib} OR module_of_${lib} STREQUAL module)
          continue()
        endif()
        set(used ${module_of_${lib}})
        if(index_of_${used} GREATER index_of_${module})
          string(APPEND errors "\n  ${target} (${module}) links ${lib} (${used}), which comes after it")
        endif()
        list(APPEND uses ${used})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES uses)

    # What the module reaches through its links, its own uses' uses included.
    set(reach ${uses})
    foreach(used IN LISTS uses)
      list(APPEND reach ${reach_of_${used}})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    set(reach_of_${module} ${reach})

    # Includes: a header of another module is that module's, and must be within reach.
    file(GLOB_RECURSE sources "${PROJECT_SOURCE_DIR}/src/${module}/*.cpp" "${PROJECT_SOURCE_DIR}/src/${module}/*.h")
    foreach(source IN LISTS sources)
      file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" included "${line}")
        if(included STREQUAL module OR NOT DEFINED index_of_${included} OR included IN_LIST reach)
          continue()
        endif()
        file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${source}")
        string(APPEND errors "\n  ${shown} (${module}) includes a header of ${included}, which ${module} does not link")
      endforeach()
    endforeach()

    # In MODULES order, the way README.md lists them.
    set(ordered "")
    foreach(other IN LISTS ARG_MODULES)
      if(other IN_LIST uses)
        list(APPEND ordered ${other})
      endif()
    endforeach()
    if(ordered)
      list(JOIN ordered ", " shown_uses)
    else()
      set(shown_uses "nothing")
    endif()
    string(APPEND graph "${module} -> ${shown_uses}\n")
  endforeach()

  if(errors)
    message(FATAL_ERROR "Module graph: each module may use only the modules listed before it in "
                        "QUILLON_MODULES:${errors}")
  endif()
  file(WRITE "${ARG_OUT}.tmp" "${graph}")
  file(COPY_FILE "${ARG_OUT}.tmp" "${ARG_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${ARG_OUT}.tmp")
endfunction()
