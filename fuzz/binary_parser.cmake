peltagui_fuzzer(hex_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hex_fuzz.cpp DEPS binary_parser)
peltagui_fuzzer(hex_image_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hex_image_fuzz.cpp DEPS binary_parser ZLIB::ZLIB)
