orvex_module(orvex.__internal.cli SOURCES src/orvex/__internal/cli.cpp LIBS orvex_core_cli)
