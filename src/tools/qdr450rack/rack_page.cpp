/*
 * Shows a rack's modules as a grid of text cells with current trends, beside a panel that picks a
 * firmware file and starts updates. Each frame first takes in an answered file dialog and finished
 * update results, then draws the side panel, the splitter and the grid. An update goes from the
 * button through a check of the file, which may hold it back with a question, and then becomes one
 * worker request per module. The worker and the drawing code share the device objects, so a state
 * set during an update appears in that module's cell.
 */
#include "generics/plot.hpp"
#include "tools/qdr450rack/rack_page.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "tools/firmware_update/update_rules.hpp"

namespace peltagui::tools::qdr450rack {

namespace {

using qdr450rack_canopen::grid_columns;
// Opening, drawing and the open check must use this same text, because ImGui identifies a popup by
// its name.
constexpr const char* older_popup = "Older firmware";

}  // namespace

std::string cell_text(const qdr450_canopen::Qdr450Device& device) {
  std::string text = fmt::format("Node {}\n", device.node()->node_id());
  const auto measures = device.measures();
  // Returning here also leaves out the update state, so a module without measures shows two lines
  // even while it is being updated.
  if (!measures) return text + "Processing...";
  text += fmt::format("Vin: {} V\nIin: {} A\nVout: {} V\nIout: {} A\nT: {} ºC\nStates: {} {}\n", measures->v_input,
                      measures->i_input, measures->v_output, measures->i_output, measures->t_rad, measures->state,
                      measures->state_converter);
  if (const auto state = device.update_state(); !state.is<qdr450_canopen::UpdateState::NotInitiaded>())
    text += fmt::format("{}\n", state);
  return text;
}

RackPage::RackPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog,
                   qdr450rack_canopen::ModuleUpdate update, qdr450rack_canopen::RackTiming timing)
    : dialog_(std::move(dialog)),
      rack_(std::move(bus), timing),
      worker_(log_target, [update = std::move(update)](const ModuleUpdateRequest& request,
                                                       const canopen_client::TransferControl& control) {
        // A list of one device makes each request one module, which is what lets the progress
        // count modules. The stop token goes along so that stopping the worker reaches the update
        // step.
        auto outcomes = qdr450rack_canopen::update_modules({request.device}, request.path, update, control.stop);
        // Calling front() on an empty list would be undefined, so this case becomes a Cancelled
        // error.
        if (outcomes.empty())  // stopped before it began
          return ModuleUpdateOutcome{tl::unexpected(qdr450_canopen::Qdr450Error{
              qdr450_canopen::Qdr450Error::CanOpen{canopen_client::ClientError{canopen_client::ClientError::Cancelled{}}}})};
        return std::move(outcomes.front());
      }) {}

void RackPage::set_path(const std::filesystem::path& path) {
  path_ = path;
  // Converted once here because the side panel draws the text every frame; path_ and path_text_
  // must change together.
  path_text_ = path_to_text(path);
}

void RackPage::update_all() {
  // Each request gets its own copy of the path, so choosing another file later does not alter
  // requests already queued.
  for (auto& module : rack_.modules()) worker_.post({std::move(module.device), path_});
}

bool RackPage::request_update() {
  // The panel disables the button for the same refusal; checking again here covers direct callers.
  if (firmware_update::file_update_refusal(path_)) return false;
  std::vector<firmware_update::FlashedDevice> devices;
  for (const auto& module : rack_.modules()) {
    if (!module.device) continue;
    // A version that is not read yet, or is empty, is passed on as no value, and the module stays
    // in the list.
    std::optional<std::string> running;
    if (auto bytes = module.device->firmware_version_string(); bytes && !bytes->empty())
      running = std::string(bytes->begin(), bytes->end());
    devices.push_back({fmt::format("node {}", module.node_id), std::move(running)});
  }
  older_question_ = firmware_update::older_file_question(path_, firmware::version_block_address, devices);
  if (older_question_) {
    // Only a flag is set, because the popup is opened by the side panel while it draws.
    open_question_ = true;
    return false;
  }
  update_all();
  return true;
}

void RackPage::confirm_older() {
  // Without a pending question this does nothing, so a repeated confirmation cannot queue the
  // modules twice. The module list is read afresh, so it may differ from the one the question
  // named.
  if (!older_question_) return;
  older_question_.reset();
  update_all();
}

void RackPage::poll_dialog() {
  if (!pick_) return;
  auto answer = pick_->try_recv();
  // Empty means the dialog is still open. Any other result ends the pick and lets the button open
  // a new dialog, but only an answer holding a path replaces the current one.
  if (!answer && answer.error() == common::RecvError::Empty) return;
  pick_.reset();
  if (answer && *answer) set_path(**answer);
}

Navigation RackPage::show(UiContext&) {
  poll_dialog();
  // Outcomes are logged by the job; taking them keeps the progress count.
  while (worker_.try_take()) {
  }
  const ImVec2 space = ImGui::GetContentRegionAvail();
  // The side panel keeps at least its minimum width and leaves the grid room for a column.
  side_width_ = std::clamp(side_width_, side_panel_min_width, std::max(side_panel_min_width, space.x - 100.0f));
  ImGui::BeginChild("##rack_side", ImVec2(side_width_, space.y), true);
  draw_side_panel();
  ImGui::EndChild();
  // A splitter between the two panels: dragging it resizes the side panel.
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::InvisibleButton("##rack_splitter", ImVec2(splitter_width, space.y));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // The item stays active while the mouse button is held, even when the pointer leaves the narrow
  // strip. The new width is used from the next frame, where the clamp bounds it: 420 dragged by
  // -400 gives 20, then 300.
  if (ImGui::IsItemActive()) side_width_ += ImGui::GetIO().MouseDelta.x;
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::BeginChild("##rack_grid", ImVec2(0.0f, space.y), true, ImGuiWindowFlags_HorizontalScrollbar);
  draw_grid();
  ImGui::EndChild();
  return nav::Stay{};
}

void RackPage::draw_side_panel() {
  ImGui::TextUnformatted(path_text_.c_str());
  if (ImGui::Button("Seleccionar archivo") && dialog_ && !pick_) pick_ = dialog_->pick_file({"Seleccionar archivo", {}});
  const auto refusal = firmware_update::file_update_refusal(path_);
  ImGui::BeginDisabled(refusal.has_value());
  if (ImGui::Button("Actualizar")) (void)request_update();
  ImGui::EndDisabled();
  // ImGui reports no hover for a disabled item without this flag. The text goes through "%s" so
  // that a percent sign in it is not read as a format.
  if (refusal && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", refusal->c_str());
  // Opening must come before the check for a closed popup below, which would otherwise drop a new
  // question before it was ever shown.
  if (open_question_) {
    firmware_update::open_older_image_popup(older_popup);
    open_question_ = false;
  }
  if (older_question_ && firmware_update::draw_older_image_popup(older_popup, *older_question_)) confirm_older();
  if (older_question_ && !ImGui::IsPopupOpen(older_popup)) older_question_.reset();  // "Cancel"
  if (worker_.busy()) {
    const auto progress = worker_.progress();
    ImGui::ProgressBar(progress.fraction(), ImVec2(-1.0f, 0.0f),
                       fmt::format("{} / {}", progress.requests_done, progress.requests_total).c_str());
  }
}

void draw_cell_trend(const qdr450_canopen::Qdr450Device& device, std::size_t cell) {
  // The module's output current over the last ten minutes, one column per point of width.
  constexpr double span = 600.0;
  const auto& history = device.history();
  const double now = history.seconds(common::History::Clock::now());
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetTextLineHeight() * 2.0f;
  // Up to ten minutes: a module found a moment ago fills the cell with what there is.
  const auto times = history.time_span(cell_trend_key);
  if (!times) return;
  // With now at 1000 and the first measure at 40, the trend starts at 400; with now at 100 it
  // starts at 40.
  const double t0 = std::max(now - span, times->first);
  // The end lies at least one second after the start, so a single measure taken just now still
  // gives a range that is not empty.
  const auto columns = history.columns(cell_trend_key, t0, std::max(now, t0 + 1.0),
                                       static_cast<std::size_t>(std::max(1.0f, width)));
  if (!columns) return;
  // Every cell uses the label "##trend", so the cell index keeps their ImGui ids apart.
  ImGui::PushID(static_cast<int>(cell));
  // At least 1 A high: a stopped module's noise of a few milliamperes is a flat line.
  if (generics::draw_sparkline("##trend", *columns, width, height, generics::series_color(0), 1.0)) {
    // Lowest and highest value over the columns that hold data; when none does there is no value
    // and no tooltip.
    const auto figures = [&] {
      std::optional<std::pair<float, float>> out;
      for (const auto& c : *columns)
        if (!c.empty) out = out ? std::pair{std::min(out->first, c.min), std::max(out->second, c.max)} : std::pair{c.min, c.max};
      return out;
    }();
    if (figures)
      ImGui::SetTooltip("Iout, últimos %.0f s: %g … %g A", std::max(now, t0 + 1.0) - t0, figures->first, figures->second);
  }
  ImGui::PopID();
}

void RackPage::draw_grid() const {
  const auto layout = qdr450rack_canopen::grid(rack_.modules());
  // EndTable may be called only when BeginTable returned true.
  if (!ImGui::BeginTable("##modules", grid_columns, ImGuiTableFlags_Borders | ImGuiTableFlags_SizingStretchSame))
    return;
  for (std::int32_t row = 0; row < layout.rows; ++row) {
    ImGui::TableNextRow();
    for (std::int32_t column = 0; column < grid_columns; ++column) {
      ImGui::TableSetColumnIndex(column);
      // Cells count from 0 and positions from 1: row 1, column 1 is index 7, which an empty cell
      // shows as 8.
      const auto at = static_cast<std::size_t>(row * grid_columns + column);
      const auto& device = layout.cells[at];
      const std::string text = device ? cell_text(*device) : fmt::format("{}", at + 1);
      ImGui::TextUnformatted(text.data(), text.data() + text.size());
      if (device) draw_cell_trend(*device, at);
    }
  }
  ImGui::EndTable();
}

}  // namespace peltagui::tools::qdr450rack

namespace peltagui {

void register_qdr450rack_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::CanDevices, 20, "QdrRack",
                ToolEntry::OnBus{ToolKind::QdrRack, 500000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services& services) -> ToolPageResult {
                                   return std::make_unique<tools::qdr450rack::RackPage>(
                                       std::move(bus), services.file_dialog, qdr450rack_canopen::module_update());
                                 }}});
}

}  // namespace peltagui
