orvex_module(orvex.__internal.utils.io.operations SOURCES src/orvex/__internal/utils/io/operations.cpp
             LIBS orvex_core_cli orvex_core_fs)
