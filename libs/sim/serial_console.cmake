# The demo mode's simulated serial device: a line console on a pseudo-terminal (none on Windows).
list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/serial_console_answer.cpp)
if(WIN32)
  list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/serial_console_windows.cpp)
else()
  list(APPEND SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/serial_console.cpp)
endif()
