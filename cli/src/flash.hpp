#pragma once

// What every `flash` command prints and how it ends, whatever the device family: each update
// state on standard output as its debug form, one line each ("Erasing", "Sending(50)", ...,
// "End"); "Update is not needed" when the device already runs the image; a failure as the
// error's debug form on standard error (the text of `Failed(text)` once the update had begun).
// Exit code 0 on `End` and when no update was needed, 1 on a failure. Ctrl-C stops the update
// between two transfers.

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>

namespace peltagui::cli {

class FlashProgress {
 public:
  // Installs the Ctrl-C handler for the run.
  FlashProgress();
  ~FlashProgress();
  FlashProgress(const FlashProgress&) = delete;
  FlashProgress& operator=(const FlashProgress&) = delete;

  // For the update's options: requested on Ctrl-C.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  // A state change (its debug form), from the updating thread.
  void on_state(const std::string& state);
  // The end of the run: nothing for success, else the error's debug form. Gives the exit code.
  [[nodiscard]] int finish(const std::optional<std::string>& error) const;

 private:
  std::stop_source stop_;
  std::atomic<bool> changed_{false};
};

}  // namespace peltagui::cli
