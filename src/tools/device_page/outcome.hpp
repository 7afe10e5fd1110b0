#pragma once

// What became of the last thing a control asked of the device, shown beside that control until
// it asks again: done (briefly), refused by the device (with what it refused), or failed (a
// time-out, a lost adapter) in plain words. The log keeps its own lines; this is the page's part.

#include <chrono>
#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen_client/error.hpp"

namespace peltagui::tools::device_page {

struct Outcome {
  enum class Kind { Done, Refused, Failed };
  Kind kind = Kind::Done;
  std::string text;                  // "Done", "The device refused: …", "No answer from the device (…)"
  std::vector<std::string> refused;  // the variables the device named as refused
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

  [[nodiscard]] bool done() const noexcept { return kind == Kind::Done; }
};

[[nodiscard]] Outcome done_outcome();
[[nodiscard]] Outcome refused_outcome(std::vector<std::string> names);
[[nodiscard]] Outcome failed_outcome(std::string text);

// A family error as an outcome: the alternative that lists refused variables (`names`) is a
// refusal; one that wraps a bus error (`error`) says it in plain words; any other its debug form.
template <typename Error>
[[nodiscard]] Outcome failure_outcome(const Error& error) {
  return std::visit(
      [&](const auto& alternative) -> Outcome {
        if constexpr (requires {
                        { alternative.names } -> std::convertible_to<std::vector<std::string>>;
                      }) {
          return refused_outcome(alternative.names);
        } else if constexpr (requires {
                               { alternative.error } -> std::convertible_to<canopen_client::ClientError>;
                             }) {
          return failed_outcome(canopen_client::plain_text(alternative.error));
        } else {
          return failed_outcome(fmt::format("{}", error));
        }
      },
      error.value);
}

template <typename Error>
[[nodiscard]] Outcome outcome_of(const tl::expected<void, Error>& result) {
  return result ? done_outcome() : failure_outcome(result.error());
}

// The last outcome of each control of a page, by the control's name, and the controls whose
// request is under way.
class Outcomes {
 public:
  // The control asked again: its last outcome goes, and it shows as under way.
  void asked(std::string_view control);
  void answered(std::string_view control, Outcome outcome);
  [[nodiscard]] const Outcome* last(std::string_view control) const;
  [[nodiscard]] bool pending(std::string_view control) const;

 private:
  std::map<std::string, Outcome, std::less<>> last_;
  std::map<std::string, unsigned, std::less<>> pending_;
};

// How long "Done" stays beside a control; refusals and failures stay until the next request.
inline constexpr std::chrono::seconds done_shown_for{3};

// Draws the control's state on the same line: "…" while under way, then its outcome. `now` is
// a parameter so that the page tests decide what "briefly" has left.
void show_outcome(const Outcomes& outcomes, std::string_view control,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace peltagui::tools::device_page
