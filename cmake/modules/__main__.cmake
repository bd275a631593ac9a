orvex_module(orvex.__main__ PLAIN SOURCES src/orvex/__main__.cpp LIBS orvex_core_cli)
