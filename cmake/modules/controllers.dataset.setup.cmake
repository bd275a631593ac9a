# The dataset controller: the only module that links the dataset core area (and through it
# OpenCV); it is imported when a dataset command or job runs, never when the console starts.
orvex_module(orvex.__internal.controllers.dataset.setup
  SOURCES src/orvex/__internal/controllers/dataset/setup.cpp
  LIBS orvex_core_dataset orvex_core_console)
