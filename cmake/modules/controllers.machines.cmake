orvex_module(orvex.__internal.controllers.machines.setup SOURCES src/orvex/__internal/controllers/machines/setup.cpp
             LIBS orvex_core_console)
orvex_module(orvex.__internal.controllers.machines.operations
             SOURCES src/orvex/__internal/controllers/machines/operations.cpp LIBS orvex_core_console)
