orvex_module(orvex.api SOURCES src/orvex/api.cpp LIBS orvex_core_net)
