orvex_module(orvex.__internal.utils.log SOURCES src/orvex/__internal/utils/log.cpp
             LIBS orvex_core_console)
