# Layered libraries: one shared library per source folder, each linking only the layers
# below it. A step up fails the build in two ways:
# - before a layer compiles, every file of its folder has its includes checked: naming
#   a higher layer's folder (or leaving the folder with "..") is an error;
# - layers link with --no-undefined, so calling into a higher layer without its header
#   (a hand-written declaration) leaves an undefined symbol.
#
# ventrix_add_layers(PREFIX <target prefix> ROOT <folder holding the layers>
#                    LAYERS <lowest> ... <highest> [EXCLUDE <regex>] [ISOLATED <layer> ...])
# makes <prefix><layer> for every layer; its files are globbed, so new files need no
# edit here. EXCLUDE drops matching files from the build (they are still checked).
# In an ISOLATED layer a file inside a subfolder may not include another subfolder's
# headers (the printer families: each keeps to its own folder and the shared files).

set(VENTRIX_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

function(ventrix_add_layers)
  cmake_parse_arguments(ARG "" "PREFIX;ROOT;EXCLUDE" "LAYERS;ISOLATED" ${ARGN})
  set(below "")
  set(index 0)
  list(LENGTH ARG_LAYERS count)
  foreach(layer IN LISTS ARG_LAYERS)
    math(EXPR next "${index} + 1")
    set(higher "")
    if(next LESS count)
      list(SUBLIST ARG_LAYERS ${next} -1 higher)
    endif()

    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_ROOT}/${layer}/*.cpp ${ARG_ROOT}/${layer}/*.h)
    set(sources ${files})
    if(ARG_EXCLUDE)
      list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()

    set(target ${ARG_PREFIX}${layer})
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
    string(REPLACE ";" "," higher_arg "${higher}")
    set(isolated OFF)
    if(layer IN_LIST ARG_ISOLATED)
      set(isolated ON)
    endif()
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DFOLDER=${ARG_ROOT}/${layer}
              -DHIGHER=${higher_arg} -DISOLATED=${isolated} -DSTAMP=${stamp} -P ${VENTRIX_LAYER_CHECK_SCRIPT}
      DEPENDS ${files} ${VENTRIX_LAYER_CHECK_SCRIPT}
      COMMENT "Checking that ${layer} includes no higher layer"
      VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})

    add_library(${target} SHARED ${sources})
    add_dependencies(${target} ${target}_includes)
    if(below)
      target_link_libraries(${target} PUBLIC ${below})
    endif()
    if(NOT APPLE AND NOT VENTRIX_FUZZ)
      # Apple's linker refuses undefined symbols in a library by default. The fuzz build
      # leaves the sanitizer and coverage hooks to the fuzzer program.
      target_link_options(${target} PRIVATE LINKER:--no-undefined)
    endif()
    # Installed side by side; each finds the layers below it next to itself.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")

    set(below ${target})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
