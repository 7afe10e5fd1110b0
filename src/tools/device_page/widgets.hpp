#pragma once

// Pieces of a device page that are data: rows of action buttons, the grid of output pins, and
// the queue that carries the page's commands to the device off the GUI thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "main/page_worker.hpp"

namespace peltagui::tools::device_page {

// A button and the command its click gives.
template <typename Command>
struct ButtonSpec {
  const char* label;
  Command command;
};

// The buttons side by side; the command of the one clicked this frame.
template <typename Command>
std::optional<Command> button_row(std::span<const ButtonSpec<Command>> buttons) {
  std::optional<Command> clicked;
  bool first = true;
  for (const auto& button : buttons) {
    if (!first) ImGui::SameLine();
    first = false;
    if (ImGui::Button(button.label)) clicked = button.command;
  }
  return clicked;
}

// A section of a device page: a collapsing header, open at first; true while it is open.
bool section(const char* title);

// SameLine after a label: a gap wide enough that the label and the next widget read apart.
void same_line_after_text();

enum class PinForce { On, Off, Remove };

// One output pin: its label and, when the grid has that column, its state's name.
struct PinRow {
  std::string label;
  std::optional<std::string> state;
};

struct PinClick {
  std::size_t row = 0;
  PinForce force = PinForce::On;
  friend bool operator==(const PinClick&, const PinClick&) = default;
};

// The grid: label, state (when given), "Force ON", "Force OFF", "Remove force".
[[nodiscard]] std::optional<PinClick> pin_grid(std::string_view id, std::span<const PinRow> rows);

// Runs the page's commands one after the other on the page's worker, so that no click waits for
// the bus on the GUI thread; the outcomes (the command's own reports are logged) are only taken.
template <typename Command>
class CommandQueue {
 public:
  struct Done {};

  // `run(command)` carries a command out on the worker's thread.
  template <typename Run>
  CommandQueue(std::string_view log_target, Run run)
      : worker_(log_target, [run = std::move(run)](const Command& command, const canopen_client::TransferControl&) {
          run(command);
          return Done{};
        }) {}

  bool post(Command command) { return worker_.post(std::move(command)); }
  // Takes the outcomes that are there; call once a frame.
  void poll() {
    while (worker_.try_take()) {
    }
  }
  // Commands posted whose outcome has not been taken yet.
  [[nodiscard]] bool busy() const noexcept { return worker_.busy(); }

 private:
  PageWorker<Command, Done> worker_;
};

}  // namespace peltagui::tools::device_page
