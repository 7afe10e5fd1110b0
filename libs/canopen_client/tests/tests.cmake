peltagui_test(canopen_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp
  DEPS canopen_client sim logging)
