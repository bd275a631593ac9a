orvex_module(orvex.__internal.utils.other SOURCES src/orvex/__internal/utils/other.cpp)
