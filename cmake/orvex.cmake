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
  set_property(GLOBAL APPEND PROPERTY ORVEX_MODULE_TARGETS ${target})
endfunction()

# orvex_stubs(<dotted.name> ...)
#   Typing stubs of the given modules, generated from the built package and installed beside
#   them, with the package's py.typed marker. The Python files are copied into the build tree
#   so that the generator imports the package as it is installed.
function(orvex_stubs)
  file(GLOB_RECURSE sources RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/orvex/*.py)
  set(copies)
  foreach(source ${sources})
    configure_file(${PROJECT_SOURCE_DIR}/src/${source} ${CMAKE_BINARY_DIR}/pkg/${source} COPYONLY)
    list(APPEND copies ${CMAKE_BINARY_DIR}/pkg/${source})
  endforeach()
  get_property(modules GLOBAL PROPERTY ORVEX_MODULE_TARGETS)
  file(GLOB patterns ${PROJECT_SOURCE_DIR}/stubs/*.pattern)
  set(outputs)
  foreach(dotted ${ARGN})
    string(REPLACE "." "/" path ${dotted})
    list(APPEND outputs ${CMAKE_BINARY_DIR}/stubs/${path}.pyi)
    get_filename_component(destination ${path} DIRECTORY)
    install(FILES ${CMAKE_BINARY_DIR}/stubs/${path}.pyi DESTINATION ${destination})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/stubgen.py ${CMAKE_BINARY_DIR}/pkg
            ${CMAKE_BINARY_DIR}/stubs ${PROJECT_SOURCE_DIR}/stubs ${ARGN}
    DEPENDS ${modules} ${copies} ${patterns} ${PROJECT_SOURCE_DIR}/cmake/stubgen.py
    COMMENT "Generating the typing stubs"
    VERBATIM)
  add_custom_target(orvex_stubs ALL DEPENDS ${outputs})
  file(WRITE ${CMAKE_BINARY_DIR}/stubs/py.typed "")
  install(FILES ${CMAKE_BINARY_DIR}/stubs/py.typed DESTINATION orvex)
endfunction()
