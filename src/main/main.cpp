// Process entry: logger first, then the window and the frame loop.
#include <memory>
#include <string_view>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "drivers/dynamic_library.hpp"
#include "logging/build_info.hpp"
#include "logging/log.hpp"
#include "main/app.hpp"
#include "main/fonts.hpp"
#include "main/startup.hpp"

namespace {

// Wait at most this long for input before drawing again, so live pages refresh five times a second.
constexpr double max_frame_interval_s = 0.2;

struct GlfwSession {
  bool ok = glfwInit() == GLFW_TRUE;
  ~GlfwSession() {
    if (ok) glfwTerminate();
  }
};

}  // namespace

int main(int argc, char** argv) {
  drivers::restrict_library_search();
  peltagui::Services services;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--simulate") services.simulate = true;
  }
  services.adapters = std::make_shared<const connection::Sources>(connection::adapter_sources(services.simulate));
  services.file_dialog = peltagui::make_native_file_dialog();

  auto logs = peltagui::start_logging();
  const peltagui::Icon icon = peltagui::decode_window_icon();
  peltagui::log_version_line(logging::build_info());

  GlfwSession glfw;
  if (!glfw.ok) return 0;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1280, 800, "PeltaGUI", nullptr, nullptr);
  if (window == nullptr) return 0;
  if (!icon.rgba.empty()) {
    GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &image);
  }
  // The pages are laid out for 1024×700 and up; smaller, buttons would be out of reach.
  glfwSetWindowSizeLimits(window, 1024, 700, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing is persisted between runs
  ImGui::StyleColorsDark();
  peltagui::load_ui_font();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  {
    services.update = peltagui::start_self_update(logging::build_info());
    peltagui::App app(logs, services);
    peltagui::UiContext context{services, logging::build_info()};
    while (!glfwWindowShouldClose(window)) {
      glfwWaitEventsTimeout(max_frame_interval_s);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      app.update(context);
      ImGui::Render();
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    // The pages, and with them their buses and threads, go before the GUI context; a release
    // check or download under way stops at once.
    services.update.reset();
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  return 0;
}
