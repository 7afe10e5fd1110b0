# Stand-in CANlib: a real shared library exporting the CANlib functions the tool uses, plus a test
# control interface (sim/canlib_standin.hpp). Tests load it by path through the real loader.
add_library(canlib_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/canlib_standin/canlib_standin.cpp)
target_include_directories(canlib_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(canlib_standin PRIVATE CANLIB_STANDIN_BUILDING)
target_link_libraries(canlib_standin PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(canlib_standin PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
peltagui_warnings(canlib_standin)

# The same library without canBusOff: loading it must fail with a missing function.
add_library(canlib_standin_incomplete SHARED ${CMAKE_CURRENT_LIST_DIR}/canlib_standin/canlib_standin.cpp)
target_include_directories(canlib_standin_incomplete PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(canlib_standin_incomplete PRIVATE CANLIB_STANDIN_BUILDING CANLIB_STANDIN_WITHOUT_BUS_OFF)
target_link_libraries(canlib_standin_incomplete PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(canlib_standin_incomplete PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
peltagui_warnings(canlib_standin_incomplete)

# Glue between the stand-in's channels and a virtual bus (tests and the demo mode).
add_library(sim_canlib_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/canlib_standin/attach.cpp)
target_link_libraries(sim_canlib_standin PUBLIC sim canlib_standin)
peltagui_warnings(sim_canlib_standin)
