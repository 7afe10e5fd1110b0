# The simulated device of the second family (with its boot loader) and its demo bus.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/tellurix_device.cpp)
list(APPEND SIM_DEPS peltagui_build_settings PkgConfig::SODIUM ZLIB::ZLIB)
