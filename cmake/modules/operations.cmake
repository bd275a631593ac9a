orvex_module(orvex.__internal.utils.io.operations SOURCES src/orvex/__internal/utils/io/operations.cpp
             LIBS orvex_core_cli orvex_core_fs)
# yaml::load opens the YAML reader's companion beside this module.
set_target_properties(orvex_yaml_read PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pkg/orvex/__internal/utils/io)
install(TARGETS orvex_yaml_read LIBRARY DESTINATION orvex/__internal/utils/io)
add_dependencies(mod_orvex___internal_utils_io_operations orvex_yaml_read)
