orvex_module(orvex.__internal.controllers.algorithm.setup SOURCES src/orvex/__internal/controllers/algorithm/setup.cpp
             LIBS orvex_core_console orvex_core_fs)
orvex_module(orvex.__internal.controllers.algorithm.operations
             SOURCES src/orvex/__internal/controllers/algorithm/operations.cpp LIBS orvex_core_console)
