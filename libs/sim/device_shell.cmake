# What every simulated device family is made of: the SDO object set driven by a family's tables
# and the boot loader configured by its objects.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/device_shell.cpp)
