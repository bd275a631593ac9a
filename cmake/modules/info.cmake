# OpenCV is linked into a companion library only, opened by the module the first time an image
# needs a full decode, so that loading the module (and every module importing it) stays light.
find_package(OpenCV REQUIRED COMPONENTS core imgcodecs)
add_library(orvex_image_decode SHARED src/core/vision/image_decode.cpp)
target_include_directories(orvex_image_decode PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(orvex_image_decode PRIVATE opencv_core opencv_imgcodecs)
target_link_options(orvex_image_decode PRIVATE "-Wl,--as-needed")
set_target_properties(orvex_image_decode PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pkg/orvex/__internal/utils/io)
install(TARGETS orvex_image_decode LIBRARY DESTINATION orvex/__internal/utils/io)

orvex_module(orvex.__internal.utils.io.info SOURCES src/orvex/__internal/utils/io/info.cpp
             LIBS orvex_core_fs orvex_core_lazy)
add_dependencies(mod_orvex___internal_utils_io_info orvex_image_decode)
