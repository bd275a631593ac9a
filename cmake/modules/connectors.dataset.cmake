orvex_module(orvex.__internal.connectors.dataset SOURCES src/orvex/__internal/connectors/dataset.cpp
             LIBS orvex_core_console)
