orvex_module(orvex.__internal.utils.http
  SOURCES src/orvex/__internal/utils/http.cpp src/orvex/__internal/utils/http_download.cpp
  LIBS orvex_core_net)
