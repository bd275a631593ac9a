orvex_module(orvex.__internal.connectors.errors SOURCES src/orvex/__internal/connectors/errors.cpp)
