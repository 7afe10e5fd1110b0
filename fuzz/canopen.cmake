# Decoders of the canopen library: every input must decode (or fail cleanly) and re-encode consistently.
peltagui_fuzzer(canopen_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canopen_frame_fuzz.cpp DEPS canopen)
peltagui_fuzzer(canopen_sdo_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/canopen_sdo_fuzz.cpp DEPS canopen)
