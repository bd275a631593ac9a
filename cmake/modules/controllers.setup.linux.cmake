orvex_module(orvex.__internal.controllers.setup.linux SOURCES src/orvex/__internal/controllers/setup/linux.cpp
             LIBS orvex_core_provision)
