# _bridge_probe: the bridge's pieces exposed to the Python tests. Built with the tests only,
# into build/probe/, and never installed.
if(ORVEX_BUILD_TESTS)
  nanobind_add_module(bridge_probe NB_STATIC NOMINSIZE ${PROJECT_SOURCE_DIR}/tests/bridge/probe.cpp)
  set_target_properties(bridge_probe PROPERTIES
    OUTPUT_NAME _bridge_probe
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/probe)
  target_link_libraries(bridge_probe PRIVATE orvex_bridge)
  orvex_module_entry(bridge_probe _bridge_probe _bridge_probe)
endif()
