# orvex_core_library(<area> SOURCES ... [LIBS ...])
#   A static library orvex_core_<area> of the native core.
function(orvex_core_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(orvex_core_${area} STATIC ${ARG_SOURCES})
  target_include_directories(orvex_core_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
  target_link_libraries(orvex_core_${area} PUBLIC ${ARG_LIBS})
endfunction()

# orvex_module(<dotted.name> SOURCES ... [LIBS ...])
#   A CPython extension module importable as <dotted.name>, exporting only PyInit_<last>.
function(orvex_module dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts ${dotted})
  list(GET parts -1 leaf)
  list(REMOVE_AT parts -1)
  string(REPLACE ";" "/" package_dir "${parts}")
  string(REPLACE "." "_" target "mod_${dotted}")
  nanobind_add_module(${target} NB_STATIC NOMINSIZE ${ARG_SOURCES})
  # nanobind_add_module already builds with hidden visibility; the version script
  # makes sure nothing but the init entry leaves the shared object.
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map} "{ global: PyInit_${leaf}; local: *; };\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  # Modules of different packages may share a leaf name: each gets its package's folder.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pkg/${package_dir})
  target_link_libraries(${target} PRIVATE orvex_bridge ${ARG_LIBS})
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
endfunction()
