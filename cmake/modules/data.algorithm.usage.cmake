orvex_module(orvex.__internal.data.algorithm.usage SOURCES src/orvex/__internal/data/algorithm/usage.cpp)
