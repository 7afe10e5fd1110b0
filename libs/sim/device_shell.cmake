# What every simulated device family is made of: the SDO object set driven by a family's tables
# and the boot loader configured by its objects.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/device_shell.cpp)

# A third family that is only its tables, through the shell.
peltagui_test(sim_device_shell_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/third_family_test.cpp
  DEPS sim canopen_client)
