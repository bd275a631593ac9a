# The dataset controller. Its OpenCV work (decoding, crops) is in a companion library beside it,
# opened the first time an image needs it: importing the module maps none of OpenCV.
add_library(orvex_dataset_images SHARED src/core/dataset/opencv_images.cpp)
target_link_libraries(orvex_dataset_images PRIVATE orvex_core_vision)
target_link_options(orvex_dataset_images PRIVATE "-Wl,--as-needed")
set_target_properties(orvex_dataset_images PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pkg/orvex/__internal/controllers/dataset)
install(TARGETS orvex_dataset_images LIBRARY DESTINATION orvex/__internal/controllers/dataset)

orvex_module(orvex.__internal.controllers.dataset.setup
  SOURCES src/orvex/__internal/controllers/dataset/setup.cpp
  LIBS orvex_core_dataset orvex_core_console)
add_dependencies(mod_orvex___internal_controllers_dataset_setup orvex_dataset_images)
