orvex_module(orvex.__internal.connectors.user.profile SOURCES src/orvex/__internal/connectors/user/profile.cpp)
orvex_module(orvex.__internal.connectors.algorithm SOURCES src/orvex/__internal/connectors/algorithm.cpp)
orvex_module(orvex.__internal.connectors.machines SOURCES src/orvex/__internal/connectors/machines.cpp)
