orvex_module(orvex.__internal.utils.http SOURCES src/orvex/__internal/utils/http.cpp LIBS orvex_core_net)
