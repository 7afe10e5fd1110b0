#pragma once

// Pieces of a device page that are data: rows of action buttons, the grid of output pins, and
// the queue that carries the page's commands to the device off the GUI thread.

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "main/page_worker.hpp"
#include "tools/device_page/outcome.hpp"

namespace peltagui::tools::device_page {

// A button and the command its click gives.
template <typename Command>
struct ButtonSpec {
  const char* label;
  Command command;
};

// After an item: SameLine when an item `width` wide still fits beside it in the window, else the
// next item starts a new line. So rows of buttons wrap in a narrow panel instead of being cut.
void same_line_if_fits(float width);
// The width of a button with this label.
[[nodiscard]] float button_width(const char* label);

// The buttons side by side, wrapping where the panel is too narrow; the command of the one
// clicked this frame.
template <typename Command>
std::optional<Command> button_row(std::span<const ButtonSpec<Command>> buttons) {
  std::optional<Command> clicked;
  bool first = true;
  for (const auto& button : buttons) {
    if (!first) same_line_if_fits(button_width(button.label));
    first = false;
    if (ImGui::Button(button.label)) clicked = button.command;
  }
  return clicked;
}

// A section of a device page: a collapsing header, open at first; true while it is open.
bool section(const char* title);

// SameLine after a label: a gap wide enough that the label and the next widget read apart.
void same_line_after_text();
// The same, when what follows (`width` wide) still fits on the line; else it starts the next one.
void same_line_after_text(float width);
// A value field and its "Set" button, as the setpoint rows have them.
[[nodiscard]] float value_field_width();
[[nodiscard]] float value_and_set_width();

enum class PinForce { On, Off, Remove };

// One output pin: its label and, when the grid has that column, its state's name. A label that
// carries the state itself ("SD_FWD ForcedOn") names the part before it in `stem` ("SD_FWD "),
// so that its column is as wide as the widest state makes it and no button moves when it changes.
struct PinRow {
  std::string label;
  std::optional<std::string> state;
  std::string stem;
};

struct PinClick {
  std::size_t row = 0;
  PinForce force = PinForce::On;
  friend bool operator==(const PinClick&, const PinClick&) = default;
};

// The grid: label, state (when given), "Force ON", "Force OFF", "Remove force".
[[nodiscard]] std::optional<PinClick> pin_grid(std::string_view id, std::span<const PinRow> rows);

// Runs the page's commands one after the other on the page's worker, so that no click waits for
// the bus on the GUI thread, and keeps what became of each by the control that asked.
template <typename Command>
class CommandQueue {
 public:
  using ControlOf = std::string (*)(const Command& command);

  // `run(command)` carries a command out on the worker's thread and gives its `Outcome`;
  // `control_of(command)` names the control whose outcome it is.
  template <typename Run>
  CommandQueue(std::string_view log_target, Run run, ControlOf control_of)
      : control_of_(control_of),
        worker_(log_target, [run = std::move(run), target = std::string(log_target)](
                                const Command& command, const canopen_client::TransferControl&) {
          try {
            return Answer{command, run(command)};
          } catch (const std::exception& error) {  // the control still gets its answer
            LOG_ERROR(target, "A page command failed: {}", error.what());
            return Answer{command, failed_outcome(error.what())};
          }
        }) {}

  bool post(Command command) {
    const std::string control = control_of_(command);
    if (!worker_.post(std::move(command))) return false;
    outcomes_.asked(control);
    return true;
  }
  // Takes the outcomes that are there and gives each with its command to `taken`; once a frame.
  template <typename Taken>
  void poll(Taken taken) {
    while (auto answer = worker_.try_take()) {
      if (!*answer) continue;  // the job threw: the worker logged it
      const auto& [command, outcome] = **answer;
      taken(command, outcome);
      outcomes_.answered(control_of_(command), outcome);
    }
  }
  void poll() {
    poll([](const Command&, const Outcome&) {});
  }
  // Commands posted whose outcome has not been taken yet.
  [[nodiscard]] bool busy() const noexcept { return worker_.busy(); }
  [[nodiscard]] const Outcomes& outcomes() const noexcept { return outcomes_; }

 private:
  struct Answer {
    Command command;
    Outcome outcome;
  };
  ControlOf control_of_;
  Outcomes outcomes_;
  PageWorker<Command, Answer> worker_;
};

}  // namespace peltagui::tools::device_page
