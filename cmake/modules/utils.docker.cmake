orvex_module(orvex.__internal.utils.docker.image SOURCES src/orvex/__internal/utils/docker/image.cpp
             LIBS orvex_core_containers orvex_core_console)
orvex_module(orvex.__internal.utils.docker.container SOURCES src/orvex/__internal/utils/docker/container.cpp)
