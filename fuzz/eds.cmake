# INI reader and EDS loader on arbitrary text.
peltagui_fuzzer(eds_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/eds_fuzz.cpp DEPS eds)
