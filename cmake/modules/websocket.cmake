orvex_module(orvex.__internal.utils.websocket SOURCES src/orvex/__internal/utils/websocket.cpp)
