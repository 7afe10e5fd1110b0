# The flash of the simulated boot loaders (pages, descriptor check), shared by the simulated devices.
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/boot_flash.cpp)
list(APPEND SIM_DEPS ZLIB::ZLIB)
