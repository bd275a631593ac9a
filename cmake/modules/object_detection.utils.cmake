orvex_module(orvex.computer_vision.object_detection.utils
             SOURCES src/orvex/computer_vision/object_detection/utils.cpp
             LIBS orvex_bridge_cv orvex_core_vision orvex_core_net orvex_core_console
                  orvex_core_host)
