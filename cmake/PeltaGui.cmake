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

# ccache and precompiled headers: ccache cannot see which macros a precompiled header holds nor
# whether it expands __TIME__, and the header is made anew (so "too new" for ccache's direct mode)
# in every fresh build folder. With these settings a repeated build in a fresh folder (a CI run,
# a new clone) still hits: the .gch itself comes from the cache byte for byte, and ccache hashes
# its contents. -fpch-preprocess (GCC) lets ccache's preprocessor mode see which header was used.
if(PELTAGUI_PCH)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it the header records when it was made, and ccache refuses it.
    add_compile_options(-Xclang -fno-pch-timestamp)
  endif()
endif()

function(peltagui_warnings target)
  target_compile_options(${target} PRIVATE ${PELTAGUI_WARNINGS})
  if(PELTAGUI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 reports these flow-based warnings falsely on inlined std::variant and std::optional
      # destructors at -O2; they stay visible as warnings but do not fail the build. (Which ones
      # depends on inlining, so on the unit a source is compiled in; a false -Warray-bounds on an
      # inlined std::string copy was met by building that string in place instead.)
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=uninitialized
        -Wno-error=free-nonheap-object)
    endif()
  endif()
endfunction()

# Precompiled headers (PELTAGUI_PCH): the standard, {fmt} and tl-expected headers that nearly every
# source includes, and GoogleTest for the tests, parsed once per kind of target instead of once per
# source. A precompiled header is only valid with the flags it was made with (-fPIC for libraries,
# -fPIE for executables, the same macros), so each kind has a host target of its own that makes it
# with the same flags and links the same interface libraries as its users, which reuse it
# (REUSE_FROM). Sources still include what they use: a build with -DPELTAGUI_PCH=OFF must pass.
# Every source sees all of these, so a helper of ours must not be named like a function of std
# that argument-dependent lookup finds for std types (std::quoted from <filesystem> and
# GoogleTest made a `quoted(std::string)` of ours ambiguous). Not in the list: nlohmann-json and
# Dear ImGui (a handful of sources each: loading them everywhere costs more than it saves).
set(PELTAGUI_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
    <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
set(PELTAGUI_PCH_TEST_HEADERS ${PELTAGUI_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# peltagui_precompiled_header_hosts(): the two host targets, peltagui_pch_library (static) and
# peltagui_pch_test (a test executable). Called once, before the first target that reuses them.
function(peltagui_precompiled_header_hosts)
  if(NOT PELTAGUI_PCH)
    return()
  endif()
  set(hosts peltagui_pch_library)
  if(PELTAGUI_BUILD_TESTS)
    list(APPEND hosts peltagui_pch_test)
  endif()
  foreach(host IN LISTS hosts)
    set(source ${CMAKE_BINARY_DIR}/generated/${host}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the precompiled header of its kind of target.\n")
    if(host STREQUAL "peltagui_pch_test")
      add_executable(${host} ${source})
      peltagui_test_settings(${host})
      set(headers ${PELTAGUI_PCH_TEST_HEADERS})
    else()
      add_library(${host} STATIC ${source})
      target_link_libraries(${host} PRIVATE fmt::fmt tl::expected Threads::Threads)
      set(headers ${PELTAGUI_PCH_HEADERS})
    endif()
    peltagui_warnings(${host})
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${host} PRIVATE ${headers})
  endforeach()
endfunction()

# peltagui_precompiled_headers(target): the target (a static library or a test executable) reuses
# the precompiled header of its kind. It must link fmt::fmt, tl::expected and Threads::Threads
# (directly or through a library), whose macros the header was made with.
function(peltagui_precompiled_headers target)
  if(NOT PELTAGUI_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM peltagui_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM peltagui_pch_library)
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
    peltagui_precompiled_headers(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# What every test executable has: GoogleTest, the locations it may read and the test support.
function(peltagui_test_settings target)
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main fmt::fmt tl::expected Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    PELTAGUI_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata"
    PELTAGUI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELTAGUI_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Test support every test may use (testdata.hpp: the rule for absent test data).
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  peltagui_test_settings(${name})
  peltagui_warnings(${name})
  peltagui_precompiled_headers(${name})
  # The sources of a test executable compiled as one unit (PELTAGUI_UNITY): the headers and the
  # inline code they share are compiled once. What one file declares at namespace scope, also in
  # an unnamed namespace, is seen by the next: see "Build cost" in docs/ARCHITECTURE.md.
  if(PELTAGUI_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # In one unit the test files count as included files, for which g++ warns about a test class
    # derived from a fixture in an unnamed namespace; true of headers only, so not here.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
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
  # Bytes only: nothing for the precompiled header to save.
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
