# OpenCV is linked here only, so that no other module loads it.
find_package(OpenCV REQUIRED COMPONENTS core imgcodecs)
orvex_module(orvex.__internal.utils.io.info SOURCES src/orvex/__internal/utils/io/info.cpp
             LIBS orvex_core_fs opencv_core opencv_imgcodecs)
target_include_directories(mod_orvex___internal_utils_io_info PRIVATE ${OpenCV_INCLUDE_DIRS})
target_link_options(mod_orvex___internal_utils_io_info PRIVATE "-Wl,--as-needed")
