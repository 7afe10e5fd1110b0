# Tests of the self-update against a local HTTPS server (cpp-httplib) with a throw-away test
# authority made at build time (never stored in the source tree).
if(NOT PELTAGUI_BUILD_TESTS)
  return()
endif()

set(self_update_certs ${CMAKE_CURRENT_BINARY_DIR}/test_certs)
add_custom_command(
  OUTPUT ${self_update_certs}/ca.pem ${self_update_certs}/other_ca.pem ${self_update_certs}/server.pem
         ${self_update_certs}/server.key ${self_update_certs}/expired.pem ${self_update_certs}/other_host.pem
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/make_test_certs.sh ${self_update_certs}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_test_certs.sh
  COMMENT "Making the test certificate authority")
add_custom_target(self_update_test_certs DEPENDS ${self_update_certs}/ca.pem ${self_update_certs}/server.pem)

# Two builds of one small program that say which build they are (the executable that gets replaced).
foreach(build old new)
  add_executable(update_probe_${build} ${CMAKE_CURRENT_LIST_DIR}/update_probe.cpp)
  target_compile_definitions(update_probe_${build} PRIVATE PROBE_TEXT="${build}")
  peltagui_warnings(update_probe_${build})
endforeach()


# The local HTTPS server of the Linux tests is cpp-httplib over OpenSSL, which Debian ships for
# Linux only. The Windows build's tests, run under Wine on this machine, use a Linux-side server
# instead (release_server.py: the folder of the tests' release files over HTTPS, once per test
# certificate, and over plain HTTP), started and ended by a CTest fixture.
if(WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(release_server_state ${CMAKE_CURRENT_BINARY_DIR}/release_server)
  add_test(NAME self_update_release_server_start
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/release_server.py start ${release_server_state}
            ${self_update_certs})
  add_test(NAME self_update_release_server_stop
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/release_server.py stop ${release_server_state})
  set_tests_properties(self_update_release_server_start PROPERTIES FIXTURES_SETUP release_server LABELS windows)
  set_tests_properties(self_update_release_server_stop PROPERTIES FIXTURES_CLEANUP release_server LABELS windows)
  peltagui_test(self_update_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/semver_test.cpp ${CMAKE_CURRENT_LIST_DIR}/release_info_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/windows_release_test.cpp
    DEPS self_update logging PkgConfig::SODIUM nlohmann_json::nlohmann_json peltagui_build_settings)
  set_tests_properties(self_update_tests PROPERTIES FIXTURES_REQUIRED release_server)
  target_compile_definitions(self_update_tests PRIVATE
    PELTAGUI_TEST_CERT_DIR="${self_update_certs}"
    RELEASE_SERVER_STATE_DIR="${release_server_state}"
    PELTAGUI_CLI_PATH="$<TARGET_FILE:peltagui-cli>"
    UPDATE_PROBE_OLD="$<TARGET_FILE:update_probe_old>"
    UPDATE_PROBE_NEW="$<TARGET_FILE:update_probe_new>")
  add_dependencies(self_update_tests self_update_test_certs peltagui-cli update_probe_old update_probe_new)
  return()
endif()


pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)

add_library(self_update_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp)
target_include_directories(self_update_test_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(self_update_test_server PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::SODIUM nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(self_update_test_server PRIVATE PELTAGUI_TEST_CERT_DIR="${self_update_certs}")
add_dependencies(self_update_test_server self_update_test_certs)
peltagui_warnings(self_update_test_server)

# A helper run as a separate process: a second instance holding a working file.
add_executable(working_file_holder ${CMAKE_CURRENT_LIST_DIR}/working_file_holder.cpp)
target_link_libraries(working_file_holder PRIVATE self_update)
peltagui_warnings(working_file_holder)

peltagui_test(self_update_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semver_test.cpp ${CMAKE_CURRENT_LIST_DIR}/release_info_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/self_update_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/working_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/apply_test.cpp
  DEPS self_update self_update_test_server logging
  TIMEOUT 120)
target_compile_definitions(self_update_tests PRIVATE
  WORKING_FILE_HOLDER="$<TARGET_FILE:working_file_holder>"
  UPDATE_PROBE_OLD="$<TARGET_FILE:update_probe_old>"
  UPDATE_PROBE_NEW="$<TARGET_FILE:update_probe_new>")
add_dependencies(self_update_tests working_file_holder update_probe_old update_probe_new)
