orvex_module(orvex.computer_vision.object_detection.algorithm
             SOURCES src/orvex/computer_vision/object_detection/algorithm.cpp
             LIBS orvex_core_session)
