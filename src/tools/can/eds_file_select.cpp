/*
 * Lets the user choose an EDS file and a node id, and turns the two into the reader page. On each
 * frame `show` takes the dialog's answer if there is one, draws the widgets and, last, runs `load`
 * if a button asked for it. `load` passes its checks in order (node id, file, node) and the first
 * that fails leaves its text in `error_text_` and gives no page, so this one stays. A file refused
 * by the strict reading also fills `tolerant_offer_`, which later frames draw under the error with
 * a button of its own.
 */
#include "tools/can/eds_file_select.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "canopen_client/node.hpp"
#include "eds/eds.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "tools/can/eds_reader.hpp"
#include "tools/can/node_id.hpp"

namespace peltagui::tools::can {

namespace {
const ImVec4 error_color{1.0f, 1.0f, 0.0f, 1.0f};
// These sizes estimate the drawn block so that `show` can centre it; the width also wraps the
// error text.
constexpr float block_width = 420.0f;
constexpr float block_height = 140.0f;
constexpr float offer_width = 820.0f;   // findings are long lines
constexpr float offer_height = 240.0f;  // the list of findings
constexpr float node_drag_width = 120.0f;
constexpr float node_drag_speed = 0.25f;  // per pixel dragged

FilePickRequest eds_pick_request() {
  // The EDS filter comes first; "every file" stays one click away for files named otherwise.
  return FilePickRequest{"Seleccionar archivo EDS",
                         {FileFilter{"EDS (*.eds)", {"*.eds", "*.EDS"}}, FileFilter{"Todos los archivos", {"*"}}}};
}
}  // namespace

EdsSelectPage::EdsSelectPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog,
                             std::chrono::milliseconds sdo_timeout)
    : bus_(std::move(bus)), dialog_(std::move(dialog)), sdo_timeout_(sdo_timeout) {}

// The text is made before `path` is moved from. An offer describes the file chosen earlier, so it
// goes with it.
void EdsSelectPage::set_path(std::filesystem::path path) {
  path_text_ = path_to_text(path);
  path_ = std::move(path);
  tolerant_offer_.reset();
}

// Never blocks: `Empty` means the dialog is still open. Any other answer (a path, a cancel or a
// closed channel) ends the pick, and resetting `pick_` is what enables the button again.
void EdsSelectPage::poll_dialog() {
  if (!pick_) return;
  auto answer = pick_->try_recv();
  if (!answer && answer.error() == common::RecvError::Empty) return;
  if (answer && answer->has_value()) set_path(std::move(**answer));  // a cancelled pick changes nothing
  pick_.reset();
}

std::unique_ptr<Page> EdsSelectPage::load() { return load(tolerant_ ? eds::Reading::Tolerant : eds::Reading::Strict); }

// Gives null whenever the page cannot be built; apart from the case of no chosen file, the reason
// is then in `error_text_`.
std::unique_ptr<Page> EdsSelectPage::load(eds::Reading reading) {
  if (!path_) return nullptr;
  tolerant_offer_.reset();
  // Refused before anything is read or sent: no node outside 1..127 answers SDO.
  const auto id = checked_node_id(node_id_);
  if (!id) {
    error_text_ = fmt::format("{}", id.error());
    return nullptr;
  }
  // A strict result is wrapped as a tolerant one without findings, so both readings share the code
  // below.
  auto file = reading == eds::Reading::Tolerant
                  ? eds::load_tolerant(*path_)
                  : eds::load(*path_).map([](eds::EdsFile f) { return eds::TolerantFile{std::move(f), {}}; });
  if (!file) {
    std::string text = fmt::format("{}", file.error());
    LOG_ERROR(log_target_eds_file_select, "{}", text);
    error_text_ = std::move(text);
    // The strict result comes first; what a tolerant reading would accept is offered beside it.
    if (reading == eds::Reading::Strict) tolerant_offer_ = eds::load_tolerant(*path_);
    return nullptr;
  }
  if (!file->findings.empty()) {
    LOG_INFO(log_target_eds_file_select, "Read tolerantly: {} findings", file->findings.size());
  }
  // A node given by id makes no bus traffic and has no time-out of its own.
  auto node = canopen_client::Node::create(bus_, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{*id}});
  if (!node) {
    std::string text = fmt::format("{}", node.error());
    LOG_ERROR(log_target_eds_file_select, "{}", text);
    error_text_ = std::move(text);
    return nullptr;
  }
  // Cleared only here, when no check is left that could fail.
  error_text_.reset();
  // The rows copy what they need from the findings as texts, so this has to come before the
  // findings are moved into the page.
  auto rows = build_rows(file->file, file->findings);
  return EdsReaderPage::start(std::move(rows), std::move(*node), sdo_timeout_, std::move(file->findings));
}

// Sets `load_tolerantly` only when there is a file to offer; without an offer, or with one that
// failed too, the caller's value stands.
void EdsSelectPage::draw_tolerant_offer(bool& load_tolerantly) {
  if (!tolerant_offer_) return;
  const auto& offer = *tolerant_offer_;
  if (!offer) {
    const std::string text = fmt::format("Tolerant reading: {}", offer.error());
    ImGui::TextColored(error_color, "%s", text.c_str());
    return;
  }
  const std::string count = fmt::format("A tolerant reading loads it with {} findings:", offer->findings.size());
  ImGui::TextUnformatted(count.c_str(), count.c_str() + count.size());
  // One line per finding plus padding and room for the horizontal scrollbar, up to the limit. With
  // lines of 20, padding of 8 and a scrollbar of 14, 3 findings take 60 + 16 + 14 = 90, while 12
  // would take 270 and are cut to 240, so the list scrolls.
  const float list_height =
      std::min(offer_height, ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(offer->findings.size()) +
                                 ImGui::GetStyle().WindowPadding.y * 2.0f + ImGui::GetStyle().ScrollbarSize);
  ImGui::BeginChild("##offer_findings", ImVec2(offer_width, list_height), true, ImGuiWindowFlags_HorizontalScrollbar);
  for (const auto& finding : offer->findings) {
    const std::string text = fmt::format("{}", finding);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  }
  ImGui::EndChild();
  // The click is only reported. Loading here would reset `tolerant_offer_` while `offer` still
  // refers to it.
  load_tolerantly = ImGui::Button("Load tolerantly");
}

Navigation EdsSelectPage::show(UiContext&) {
  // Comes before the layout, so a file picked meanwhile is shown, and its outdated offer dropped,
  // in this same frame.
  poll_dialog();

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 origin = ImGui::GetCursorPos();
  const bool offering = tolerant_offer_.has_value();
  const float width = offering ? offer_width : block_width;
  const float height = offering ? block_height + offer_height : block_height;
  // Half of the spare room goes before the block: 1000 available and 420 wide gives an offset of
  // 290, or 90 with an offer of 820. In a smaller window the difference is negative and the offset
  // stays 0.
  ImGui::SetCursorPos(ImVec2(origin.x + std::max(0.0f, (avail.x - width) / 2.0f),
                             origin.y + std::max(0.0f, (avail.y - height) / 2.0f)));
  ImGui::BeginGroup();

  // One dialog at a time: the button waits for the open one to answer.
  ImGui::BeginDisabled(pick_.has_value());
  if (ImGui::Button("Seleccionar archivo")) {
    if (dialog_) {
      // The answer arrives in a later frame, through `poll_dialog`.
      pick_ = dialog_->pick_file(eds_pick_request());
    } else {
      LOG_WARN(log_target_eds_file_select, "No file dialog on this platform");
    }
  }
  ImGui::EndDisabled();
  if (path_text_) {
    ImGui::SameLine();
    ImGui::TextUnformatted(path_text_->c_str(), path_text_->c_str() + path_text_->size());
  }

  ImGui::TextUnformatted("Node");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(node_drag_width);
  // The widget accepts the whole range of the byte, so 0 and 128..255 can be entered; `load` is
  // what refuses them, with a text the user sees.
  constexpr std::uint8_t node_min = 0;
  constexpr std::uint8_t node_max = 255;
  ImGui::DragScalar("##node", ImGuiDataType_U8, &node_id_, node_drag_speed, &node_min, &node_max, "%u",
                    ImGuiSliderFlags_AlwaysClamp);

  bool load_clicked = false;
  bool load_tolerantly = false;
  // `path_text_` and `path_` are set together, so the load button appears only when there is a
  // path to load.
  if (path_text_) {
    load_clicked = ImGui::Button("Cargar");
    ImGui::SameLine();
    ImGui::Checkbox("Tolerant reading", &tolerant_);
  }
  if (error_text_) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextColored(error_color, "%s", error_text_->c_str());
    ImGui::PopTextWrapPos();
  }
  draw_tolerant_offer(load_tolerantly);
  ImGui::EndGroup();

  // Runs after the group is closed, so replacing the error and the offer cannot disturb the
  // drawing. When no page comes back, the reason is drawn from the next frame on.
  if (load_clicked || load_tolerantly) {
    if (auto page = load_tolerantly ? load(eds::Reading::Tolerant) : load()) return nav::Push{std::move(page)};
  }
  return nav::Stay{};
}

std::unique_ptr<Page> make_eds_select_page(std::shared_ptr<canopen_client::Bus> bus,
                                           std::shared_ptr<FileDialog> dialog) {
  return std::make_unique<EdsSelectPage>(std::move(bus), std::move(dialog));
}

}  // namespace peltagui::tools::can

namespace peltagui {

// Registers a way to build the page, not a page: the callback gets the bus when the tool is opened
// and takes the file dialog from the services.
void register_eds_reader_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::Tooling, 20, "CANOpen EDS reader",
                ToolEntry::OnBus{ToolKind::EdsReader, 250000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services& services) -> ToolPageResult {
                                   return tools::can::make_eds_select_page(std::move(bus), services.file_dialog);
                                 }}});
}

}  // namespace peltagui
