/*
 * Draws a device page's firmware controls and runs each update on its own thread, so that drawing
 * goes on meanwhile. `show` takes the dialog's answer and drops ended workers before it draws; a
 * click then leads to `start`, which puts a thread in `workers_`. The threads share with the
 * section the target and two kinds of flag: `done_`, which makes `check_version` decide again, and
 * each worker's `finished`, which lets `prune` drop it.
 */
#include "tools/firmware_update/update_section.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "common/utf8.hpp"
#include "firmware/version.hpp"
#include "logging/log.hpp"
#include "tools/firmware_update/update_rules.hpp"

namespace peltagui::firmware_update {

namespace {

constexpr const char* log_target = "peltagui::tools::firmware_update";
constexpr const char* older_popup = "Older firmware";
const ImVec4 yellow{1.0f, 1.0f, 0.0f, 1.0f};  // error and notice texts

// SameLine when the button still fits beside the last item, else it starts the next line: in a
// narrow panel the section's buttons wrap instead of being cut.
void same_line_for_button(const char* label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::CalcTextSize(label, nullptr, true).x + style.FramePadding.x * 2.0f;
  // The content edge is relative to the window while item rectangles are in screen coordinates, so
  // the window's position is added. With the last item ending at 200, spacing 8 and a button 100
  // wide, the edge must lie at 308 or beyond.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + width <= right) ImGui::SameLine();
}

}  // namespace

// The version is read before `target` is moved from, and no section is built when that fails. The
// constructor is private, hence `new` in place of make_unique.
tl::expected<std::unique_ptr<UpdateSection>, std::string> UpdateSection::create(std::shared_ptr<UpdateTarget> target,
                                                                                  std::string_view builtin_hex,
                                                                                  std::shared_ptr<FileDialog> dialog) {
  auto version = firmware::read_version_block(builtin_hex, target->version_address());
  if (!version) return tl::unexpected(fmt::format("{}", version.error()));
  return std::unique_ptr<UpdateSection>(new UpdateSection(std::move(target), std::move(*version), std::move(dialog)));
}

tl::expected<std::function<void()>, std::string> make_section_drawer(std::shared_ptr<UpdateTarget> target,
                                                                     std::string_view builtin_hex,
                                                                     std::shared_ptr<FileDialog> dialog) {
  auto section = UpdateSection::create(std::move(target), builtin_hex, std::move(dialog));
  if (!section) return tl::unexpected(std::move(section.error()));
  // std::function needs a copyable callable, so the unique_ptr becomes a shared_ptr; when the last
  // copy of the callback goes, the section's destructor stops its updates.
  return [shown = std::shared_ptr<UpdateSection>(std::move(*section))] { shown->show(); };
}

// `builtin_display_` is made from the member because the parameter has been moved from by then;
// this relies on `builtin_version_` being declared first.
UpdateSection::UpdateSection(std::shared_ptr<UpdateTarget> target, std::string builtin_version,
                             std::shared_ptr<FileDialog> dialog)
    : target_(std::move(target)),
      dialog_(std::move(dialog)),
      builtin_version_(std::move(builtin_version)),
      builtin_display_(firmware::display_version(builtin_version_)) {}

UpdateSection::~UpdateSection() {
  // All are asked to stop before the first join, so they wind down together; clearing alone would
  // stop and wait for them one after another.
  for (auto& worker : workers_) common::request_stop(worker.thread);
  workers_.clear();  // joins each
}

void UpdateSection::check_version() {
  // The exchange reads and clears the flag in one step, so an update that ends just after it is
  // still seen in the next frame.
  if (done_->exchange(false)) comparison_ = Comparison::Undecided;
  if (comparison_ != Comparison::Undecided) return;
  const auto running = target_->firmware_version();
  if (!running) return;
  comparison_ = firmware::is_newer(builtin_version_, *running) ? Comparison::Newer : Comparison::NotNewer;
}

void UpdateSection::pick_file() {
  if (!dialog_) {
    LOG_WARN(log_target, "No file dialog on this platform");
    return;
  }
  if (pick_) return;  // one dialog at a time: its answer is still to come
  pick_ = dialog_->pick_file(FilePickRequest{"Seleccionar archivo", {}});
}

void UpdateSection::poll_dialog() {
  if (!pick_) return;
  auto answer = pick_->try_recv();
  // Empty means the user has not answered yet. Any other error falls through to the reset, else
  // `pick_` would stay set and `pick_file` would ignore later clicks.
  if (!answer && answer.error() == common::RecvError::Empty) return;
  if (answer && answer->has_value()) {  // cancelling keeps the old path
    selected_ = std::move(**answer);
    selected_path_ = common::path_text(selected_);
  }
  pick_.reset();
}

template <typename Run>
void UpdateSection::start(Run run) {
  prune();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread holds a share of the device (through the target) and of the done flag.
  std::jthread thread([target = target_, done = done_, finished, run = std::move(run)](std::stop_token stop) {
    run(*target, done, std::move(stop));
    // Set as the thread's last step, so the join in `prune` is short once the flag is seen.
    finished->store(true);
  });
  workers_.push_back({std::move(finished), std::move(thread)});
}

void UpdateSection::start_from_file() {
  // The path as it is now; an empty one fails in the thread with "Invalid file ".
  start([path = selected_](UpdateTarget& target, const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) {
    target.update_from_file(path, done, std::move(stop));
  });
}

bool UpdateSection::request_update_from_file() {
  if (file_update_refusal(selected_)) return false;
  older_question_ = older_file_question(selected_, target_->version_address(), {{"the device", target_->firmware_version()}});
  if (older_question_) {
    // The popup is only requested here; `show` opens it in the same ImGui ID scope in which it is
    // drawn.
    open_question_ = true;
    return false;
  }
  start_from_file();
  return true;
}

void UpdateSection::confirm_older() {
  if (!older_question_) return;
  // Cleared first, so that one question starts at most one update.
  older_question_.reset();
  start_from_file();
}

void UpdateSection::start_builtin() {
  start([](UpdateTarget& target, const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) {
    target.update_from_builtin(done, std::move(stop));
  });
}

void UpdateSection::prune() {
  std::erase_if(workers_, [](const Worker& w) { return w.finished->load(); });
}

std::size_t UpdateSection::running() const {
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished->load(); }));
}

void UpdateSection::show() {
  poll_dialog();
  prune();
  ImGui::PushID(this);

  ImGui::TextUnformatted(selected_path_.c_str(), selected_path_.c_str() + selected_path_.size());
  if (ImGui::Button("Seleccionar archivo")) pick_file();
  same_line_for_button("Actualizar con fichero seleccionado");
  const auto refusal = file_update_refusal(selected_);
  ImGui::BeginDisabled(refusal.has_value());
  if (ImGui::Button("Actualizar con fichero seleccionado")) (void)request_update_from_file();
  ImGui::EndDisabled();
  if (refusal && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", refusal->c_str());
  if (open_question_) {
    open_older_image_popup(older_popup);
    open_question_ = false;
  }
  if (older_question_ && draw_older_image_popup(older_popup, *older_question_)) confirm_older();
  // Must stay after the opening above: before it, a fresh question would be dropped in the very
  // frame that first sees it.
  if (older_question_ && !ImGui::IsPopupOpen(older_popup)) older_question_.reset();  // "Cancel"

  check_version();
  if (comparison_ == Comparison::Newer) {
    ImGui::TextColored(yellow, "Versión más nueva disponible");
    const std::string offer = fmt::format("Actualizar a {}", builtin_display_);
    same_line_for_button(offer.c_str());
    if (ImGui::Button(offer.c_str())) start_builtin();
  }

  const auto state = target_->update_state();
  if (!state.initial) {
    ImGui::TextUnformatted(state.text.c_str(), state.text.c_str() + state.text.size());
    // Presence is tested, not the value, so 0 percent still draws an empty bar; 37.5 fills 0.375
    // of it.
    if (state.sending) {
      ImGui::SameLine();
      ImGui::ProgressBar(*state.sending / 100.0f, ImVec2(-1.0f, 0.0f));
    }
  }
  ImGui::PopID();
}

}  // namespace peltagui::firmware_update
