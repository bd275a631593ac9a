orvex_module(orvex.__internal.utils.asserts SOURCES src/orvex/__internal/utils/asserts.cpp)
