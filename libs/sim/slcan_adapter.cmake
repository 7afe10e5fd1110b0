# Simulated USB-CAN adapter on a pseudo-terminal, and the pseudo-terminal helper.
# Windows has no pseudo-terminals: there both fail to start (see the *_windows.cpp sources).
if(WIN32)
  list(APPEND SIM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/pty_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/slcan_adapter_sim_windows.cpp)
else()
  list(APPEND SIM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/pty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/slcan_adapter_sim.cpp)
  find_library(SIM_LIBUTIL util)
  if(SIM_LIBUTIL)
    list(APPEND SIM_DEPS ${SIM_LIBUTIL})  # openpty lives here before glibc 2.34
  endif()
endif()
