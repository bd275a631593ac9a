orvex_module(orvex.computer_vision.object_detection.tasks
             SOURCES src/orvex/computer_vision/object_detection/tasks.cpp
             LIBS orvex_core_worker orvex_bridge_cv)
