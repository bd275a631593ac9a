orvex_module(orvex.__internal.data.persistance.algorithms
             SOURCES src/orvex/__internal/data/persistance/algorithms.cpp)
orvex_module(orvex.__internal.data.persistance.machines SOURCES src/orvex/__internal/data/persistance/machines.cpp)
