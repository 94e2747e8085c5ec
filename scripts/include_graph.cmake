# Loaded by scripts/check_includes.py through CMAKE_PROJECT_INCLUDE: at the end of the
# top-level configure it writes every target of the tree with the properties the include
# check needs (raw, as the CMakeLists set them) to ${TAVRO_INCLUDE_GRAPH}, one record a
# line, fields separated by tabs:
#   root <top source folder>
#   target <name> <type> <source dir>
#   source <name> <entry of SOURCES>
#   include <name> <entry of INCLUDE_DIRECTORIES>
#   interface-include <name> <entry of INTERFACE_INCLUDE_DIRECTORIES>
#   link <name> <target or library of LINK_LIBRARIES>
#   interface-link <name> <target or library of INTERFACE_LINK_LIBRARIES>
# Link entries name the real target of an alias; `$<LINK_ONLY:x>` (a private dependency of
# a static library) is left out of interface-link, since it passes on no include folder.

function(_tavro_graph_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavro_graph_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_tavro_graph_links target property kind out)
  get_target_property(items ${target} ${property})
  set(lines "")
  if(NOT items)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  foreach(item IN LISTS items)
    # Directory markers of target_link_libraries called from another folder.
    if(item MATCHES "^::@")
      continue()
    endif()
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      if(kind STREQUAL "interface-link")
        continue()
      endif()
      set(item ${CMAKE_MATCH_1})
    endif()
    if(TARGET ${item})
      get_target_property(real ${item} ALIASED_TARGET)
      if(real)
        set(item ${real})
      endif()
    endif()
    string(APPEND lines "${kind}\t${target}\t${item}\n")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(_tavro_graph_write)
  _tavro_graph_targets(${CMAKE_SOURCE_DIR} targets)
  set(text "root\t${CMAKE_SOURCE_DIR}\n")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "GLOBAL_TARGET")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    string(APPEND text "target\t${target}\t${type}\t${source_dir}\n")
    set(properties SOURCES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    set(kinds source include interface-include)
    foreach(property kind IN ZIP_LISTS properties kinds)
      get_target_property(values ${target} ${property})
      if(values)
        foreach(value IN LISTS values)
          string(APPEND text "${kind}\t${target}\t${value}\n")
        endforeach()
      endif()
    endforeach()
    _tavro_graph_links(${target} LINK_LIBRARIES link lines)
    string(APPEND text "${lines}")
    _tavro_graph_links(${target} INTERFACE_LINK_LIBRARIES interface-link lines)
    string(APPEND text "${lines}")
  endforeach()
  file(WRITE ${TAVRO_INCLUDE_GRAPH} "${text}")
endfunction()

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR AND TAVRO_INCLUDE_GRAPH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavro_graph_write)
endif()
