orvex_module(orvex.__internal.controllers.user.authentication
             SOURCES src/orvex/__internal/controllers/user/authentication.cpp)
