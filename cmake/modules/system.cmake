orvex_module(orvex.__internal.utils.system SOURCES src/orvex/__internal/utils/system.cpp
             LIBS orvex_core_host orvex_core_net)
