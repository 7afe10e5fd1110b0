# Kvaser CANlib backend: run-time loader, CanlibApi, channel list and KvaserDriver.
if(WIN32)
  target_sources(drivers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/dynamic_library_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/timer_resolution_windows.cpp)
  target_link_libraries(drivers PRIVATE winmm)
else()
  target_sources(drivers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/dynamic_library_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/timer_resolution_posix.cpp)
endif()
target_sources(drivers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/kvaser.cpp)

# Tests load the stand-in CANlib (libs/sim) by path through the real loader; they also link it, so
# the test controls the very instance that the loader finds.
peltagui_test(kvaser_tests SOURCES tests/kvaser_test.cpp DEPS drivers canlib_standin)
if(TARGET kvaser_tests)
  target_compile_definitions(kvaser_tests PRIVATE
    CANLIB_STANDIN_PATH="$<TARGET_FILE:canlib_standin>"
    CANLIB_STANDIN_INCOMPLETE_PATH="$<TARGET_FILE:canlib_standin_incomplete>")
  add_dependencies(kvaser_tests canlib_standin_incomplete)
endif()

# The same through a virtual bus (the stand-in's channels attached to it).
peltagui_test(kvaser_bus_tests SOURCES tests/kvaser_bus_test.cpp DEPS drivers sim_canlib_standin)
if(TARGET kvaser_bus_tests)
  target_compile_definitions(kvaser_bus_tests PRIVATE CANLIB_STANDIN_PATH="$<TARGET_FILE:canlib_standin>")
endif()
