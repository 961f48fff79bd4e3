# Layers the build enforces. There is no include path at the repository root:
# every target names its layer with one call,
#
#   add_library(tarnnt STATIC ...)
#   modem_layer(tarnnt nt4)
#
# which puts build/layers/<layer>/ on its include path. That folder holds
# links to only what the layer may include (cmake/layers.txt), so an include
# that crosses the layers the wrong way does not compile. A target without
# the call sees no header of the project at all.

set(MODEM_LAYER_TABLE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set(MODEM_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MODEM_LAYER_TABLE})

# The include roots are made afresh at every configure. Removal takes the
# links away and never follows them into the sources.
file(REMOVE_RECURSE ${MODEM_LAYER_ROOTS})
set(MODEM_LAYERS "")
file(STRINGS ${MODEM_LAYER_TABLE} layer_rows REGEX "^[^#]*\\|.*\\|")
foreach(row IN LISTS layer_rows)
  string(REPLACE "|" ";" columns "${row}")
  list(GET columns 0 layer)
  list(GET columns 2 visible)
  string(STRIP "${layer}" layer)
  separate_arguments(visible UNIX_COMMAND "${visible}")
  foreach(entry IN LISTS visible)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${entry})
      message(FATAL_ERROR "cmake/layers.txt: layer ${layer} may include ${entry}, which does not exist")
    endif()
    set(link ${MODEM_LAYER_ROOTS}/${layer}/${entry})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${entry} ${link} SYMBOLIC)
  endforeach()
  list(APPEND MODEM_LAYERS ${layer})
endforeach()

function(modem_layer target layer)
  if(NOT layer IN_LIST MODEM_LAYERS)
    message(FATAL_ERROR "modem_layer(${target} ${layer}): layer ${layer} is not in cmake/layers.txt")
  endif()
  target_include_directories(${target} PRIVATE ${MODEM_LAYER_ROOTS}/${layer})
  set_property(TARGET ${target} PROPERTY MODEM_LAYER ${layer})
endfunction()

# Called once at the end of the top CMakeLists.txt: every target compiled from
# our sources has a layer, and none has the repository root on its include
# path (which would undo the layers for it and for whatever links it).
function(modem_layer_check_targets)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
        continue()
      endif()
      get_target_property(layer ${target} MODEM_LAYER)
      if(NOT layer)
        message(FATAL_ERROR "target ${target} (${folder}) has no layer: call modem_layer(${target} LAYER), "
                            "LAYER one of: ${MODEM_LAYERS} (cmake/layers.txt)")
      endif()
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(paths ${target} ${property})
        if(paths AND "${CMAKE_SOURCE_DIR}" IN_LIST paths)
          message(FATAL_ERROR "target ${target} (${folder}) has the repository root on its include path: "
                              "its layer's include root (modem_layer) is all it needs")
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
