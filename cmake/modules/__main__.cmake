orvex_module(orvex.__main__ PLAIN SOURCES src/orvex/__main__.cpp)
