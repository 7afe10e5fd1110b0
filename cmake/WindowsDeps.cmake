# Third-party libraries of the Windows build, under the same target names as the Linux build's
# packages, so that no library or page needs to know which platform it is built for.
#   - header-only libraries: the very headers of Debian's packages (platform-independent C++);
#   - zlib: Debian's MinGW-w64 build (libz-mingw-w64-dev);
#   - GLFW, libsodium, libcurl (Schannel), {fmt}, GoogleTest: built from Debian's sources by
#     scripts/windows-deps into PELTAGUI_WINDOWS_DEPS ({fmt} compiled once, not header-only);
#   - Dear ImGui: compiled here from Debian's source package, with its GLFW and OpenGL 3 backends.

set(PELTAGUI_WINDOWS_DEPS "${CMAKE_SOURCE_DIR}/build/windows-deps" CACHE PATH
    "Third-party libraries built for Windows (scripts/windows-deps)")
if(NOT EXISTS "${PELTAGUI_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries in ${PELTAGUI_WINDOWS_DEPS}: run scripts/windows-deps first")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH "${PELTAGUI_WINDOWS_DEPS}")

# Debian's header-only libraries, each under a folder of its own so that no Linux system header
# can be found by the cross compiler.
set(headers_dir ${CMAKE_BINARY_DIR}/third_party/include)
foreach(dir tl nlohmann CLI stb)
  file(MAKE_DIRECTORY ${headers_dir})
  if(NOT EXISTS ${headers_dir}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${headers_dir}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected SYSTEM INTERFACE ${headers_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${headers_dir})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${headers_dir})

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${PELTAGUI_WINDOWS_DEPS}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${PELTAGUI_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

if(PELTAGUI_BUILD_GUI)
  find_package(glfw3 CONFIG REQUIRED)
  add_library(PkgConfig::GLFW INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::GLFW INTERFACE glfw)
  add_library(OpenGL::GL INTERFACE IMPORTED)
  target_link_libraries(OpenGL::GL INTERFACE opengl32)

  set(imgui_dir ${PELTAGUI_WINDOWS_DEPS}/src/imgui)
  add_library(peltagui_imgui STATIC
    ${imgui_dir}/imgui.cpp ${imgui_dir}/imgui_draw.cpp ${imgui_dir}/imgui_tables.cpp
    ${imgui_dir}/imgui_widgets.cpp ${imgui_dir}/imgui_demo.cpp ${imgui_dir}/misc/cpp/imgui_stdlib.cpp
    ${imgui_dir}/backends/imgui_impl_glfw.cpp ${imgui_dir}/backends/imgui_impl_opengl3.cpp
    ${CMAKE_SOURCE_DIR}/cmake/windows/stb_image.c)
  target_include_directories(peltagui_imgui SYSTEM PUBLIC ${imgui_dir} ${imgui_dir}/misc/cpp ${headers_dir}/stb)
  target_link_libraries(peltagui_imgui PUBLIC glfw opengl32)
  add_library(PkgConfig::IMGUI INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::IMGUI INTERFACE peltagui_imgui)
endif()

# Programs and DLLs side by side, as on Windows: a test finds the DLLs it links (the stand-in
# CANlib) beside itself.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
