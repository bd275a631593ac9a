orvex_module(orvex.__main__ SOURCES src/orvex/__main__.cpp)
