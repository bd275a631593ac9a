orvex_module(orvex.__internal.connectors.user.authentication
  SOURCES src/orvex/__internal/connectors/user/authentication.cpp)
