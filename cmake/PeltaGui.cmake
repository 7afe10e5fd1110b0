# Shared helpers for the project's targets.

set(PELTAGUI_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wno-missing-field-initializers)

if(PELTAGUI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PELTAGUI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(PELTAGUI_FUZZ)
  # Libraries get coverage instrumentation; the fuzzer executables add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(peltagui_warnings target)
  target_compile_options(${target} PRIVATE ${PELTAGUI_WARNINGS})
  if(PELTAGUI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 reports these flow-based warnings falsely on inlined std::variant and std::optional
      # destructors at -O2; they stay visible as warnings but do not fail the build.
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=uninitialized
        -Wno-error=free-nonheap-object)
    endif()
  endif()
endfunction()

# peltagui_library(name SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A static library with public headers in include/ and sources in src/.
function(peltagui_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    peltagui_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# peltagui_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]
#               [WINDOWS_EXCLUDE label gtest-pattern...])
# A GoogleTest executable registered with CTest, one CTest entry per test case.
# In the Windows build each executable is one CTest entry run under Wine (a Wine process per test
# case would cost more than the tests); WINDOWS_EXCLUDE names test cases that cannot run there
# (GoogleTest patterns, "*" for all), which form a second entry carrying the given label, so
# `ctest -LE label` leaves them out. Say why next to the call.
function(peltagui_test name)
  if(NOT PELTAGUI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;WINDOWS_EXCLUDE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELTAGUI_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata"
    PELTAGUI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELTAGUI_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Test support every test may use (testdata.hpp: the rule for absent test data).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  peltagui_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(WIN32)
    set(filter "")
    if(ARG_WINDOWS_EXCLUDE)
      list(POP_FRONT ARG_WINDOWS_EXCLUDE excluded_label)
      list(JOIN ARG_WINDOWS_EXCLUDE ":" excluded)
      set(filter "--gtest_filter=-${excluded}")
      add_test(NAME ${name}_${excluded_label} COMMAND ${name} "--gtest_filter=${excluded}")
      set_tests_properties(${name}_${excluded_label} PROPERTIES TIMEOUT 600
        LABELS "windows;${excluded_label};${ARG_LABELS}")
    endif()
    if(NOT excluded STREQUAL "*")
      add_test(NAME ${name} COMMAND ${name} ${filter})
      set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "windows;${ARG_LABELS}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  endif()
endfunction()

# peltagui_embed(target NAME symbol FILE path): compiles the bytes of a file into target as
# `extern const std::span<const unsigned char> symbol` in namespace peltagui::embedded.
function(peltagui_embed target)
  cmake_parse_arguments(ARG "" "NAME;FILE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND peltagui_embed_tool ${ARG_FILE} ${ARG_NAME} ${out}
    DEPENDS peltagui_embed_tool ${ARG_FILE}
    COMMENT "Embedding ${ARG_FILE}")
  target_sources(${target} PRIVATE ${out})
endfunction()
