# Test-only module `_coro_probe` (tests/bridge/coro_probe.cpp): C++ coroutines for the bridge's
# own tests. Built into ${CMAKE_BINARY_DIR}/probe, never installed.
if(ORVEX_BUILD_TESTS)
  nanobind_add_module(orvex_coro_probe NB_STATIC NOMINSIZE ${PROJECT_SOURCE_DIR}/tests/bridge/coro_probe.cpp)
  set_target_properties(orvex_coro_probe PROPERTIES OUTPUT_NAME _coro_probe
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/probe)
  target_link_libraries(orvex_coro_probe PRIVATE orvex_bridge)
  orvex_module_entry(orvex_coro_probe _coro_probe _coro_probe)
endif()
