orvex_module(orvex.__internal.controllers.user.profile SOURCES src/orvex/__internal/controllers/user/profile.cpp)
