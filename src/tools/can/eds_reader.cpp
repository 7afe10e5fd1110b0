/*
 * Shows the objects of an EDS file as a table whose values can be read from and written to a node,
 * with the SDO transfers run by a worker so that drawing never waits for the bus. Buttons queue
 * requests while the table is drawn; `send` then posts them and marks their rows as pending. The
 * worker runs each through `EdsTransfers`, and at the start of a later frame `apply_results` takes
 * the outcomes and `apply` stores them in the rows. Requests and results name their row by index
 * and subindex, so the worker never touches the rows themselves.
 */
#include "tools/can/eds_reader.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/overloaded.hpp"
#include "logging/log.hpp"

namespace peltagui::tools::can {

namespace {

const ImVec4 error_color{1.0f, 1.0f, 0.0f, 1.0f};
const ImVec4 tolerance_color{1.0f, 0.6f, 0.2f, 1.0f};
const ImVec4 success_color{0.4f, 1.0f, 0.4f, 1.0f};
constexpr float findings_height = 140.0f;
constexpr float label_column_width = 340.0f;
constexpr float value_column_width = 220.0f;
constexpr float buttons_column_width = 110.0f;
constexpr float progress_width = 260.0f;

// Discards frames until the listener has none to give; it does not wait for more.
void drain(canopen_client::Listener& listener) {
  while (listener.try_recv()) {
  }
}

// Hexadecimal without prefix or padding, for the log: index 0x1018 with subindex 1 gives "(1018,
// 1)".
std::string pair_text(std::uint16_t index, std::uint8_t subindex) {
  return fmt::format("({:X}, {:X})", index, subindex);
}

// Every access type but write-only counts as readable, while `writable` names the two it accepts.
// A read-write entry is both and gets both buttons.
bool readable(const EdsRow& row) { return row.access != eds::AccessType::WriteOnly; }
bool writable(const EdsRow& row) {
  return row.access == eds::AccessType::WriteOnly || row.access == eds::AccessType::ReadWrite;
}

}  // namespace

// Flattens the three object lists into one table keyed by index, then subindex. `findings` is
// empty after a strict reading, and then no row carries a tolerance mark.
EdsRows build_rows(const eds::EdsFile& file, const std::vector<eds::Finding>& findings) {
  EdsRows rows;
  for (const auto* list : {&file.mandatory_objects, &file.optional_objects, &file.manufacturer_objects}) {
    for (const auto& [index, object] : *list) {
      EdsObjectRows object_rows{object.name, {}};
      for (const auto& [subindex, entry] : object.entries) {
        std::vector<std::string> tolerances;
        // One finding may touch several entries, and its text is then repeated on each of their
        // rows.
        for (const auto& finding : findings)
          if (eds::touches(finding, index, subindex)) tolerances.push_back(fmt::format("{}", finding));
        object_rows.entries.emplace(subindex, EdsRow{std::nullopt, std::string(), entry.name, index, subindex,
                                                     entry.data_type, entry.access, std::move(tolerances)});
      }
      rows.insert_or_assign(index, std::move(object_rows));  // a later list replaces the object
    }
  }
  return rows;
}

// The listener takes only 0x580 plus the node id, the identifier of the node's SDO answers: 0x585
// for node 5. Its initialiser has to use `node_`, because the parameter has been moved from by
// then. The same subscription serves every transfer, so frames can gather in it between two of
// them.
EdsTransfers::EdsTransfers(std::shared_ptr<canopen_client::Node> node, std::chrono::milliseconds timeout)
    : node_(std::move(node)),
      listener_(node_->bus()->subscribe(canopen_client::accept_ids({0x580U + node_->node_id()}))),
      timeout_(timeout) {}

// What the worker calls for each request. A failed transfer is returned as an outcome like any
// other, so that the row it belongs to can show the error.
EdsResult EdsTransfers::operator()(const EdsRequest& request, const canopen_client::TransferControl& control) {
  drain(listener_);  // a late answer to an earlier transfer cannot answer this one
  return std::visit(
      common::overloaded{
          [&](const EdsRequest::Read& read) {
            auto bytes = node_->read_on(listener_, read.index, read.subindex, timeout_, control);
            // `Written` is only a starting value here: both branches below replace it with the
            // bytes or the error.
            EdsResult r{read.index, read.subindex, EdsResult::Written{}};
            if (bytes) {
              r.outcome = std::move(*bytes);
            } else {
              r.outcome = std::move(bytes.error());
            }
            return r;
          },
          [&](const EdsRequest::Write& write) {
            auto done = node_->write_on(listener_, write.index, write.subindex, write.bytes, timeout_, control);
            EdsResult r{write.index, write.subindex, EdsResult::Written{}};
            if (!done) r.outcome = std::move(done.error());
            return r;
          },
      },
      request.value);
}

EdsReaderPage::EdsReaderPage(EdsRows rows, std::unique_ptr<EdsWorker> worker, std::vector<eds::Finding> findings)
    : rows_(std::move(rows)), findings_(std::move(findings)), worker_(std::move(worker)) {}

// The answers are subscribed to while the worker is being built, before any request can be posted
// to it.
std::unique_ptr<EdsReaderPage> EdsReaderPage::start(EdsRows rows, std::shared_ptr<canopen_client::Node> node,
                                                    std::chrono::milliseconds timeout,
                                                    std::vector<eds::Finding> findings) {
  return std::make_unique<EdsReaderPage>(
      std::move(rows), std::make_unique<EdsWorker>(log_target_eds_reader, EdsTransfers(std::move(node), timeout)),
      std::move(findings));
}

// Null when the table has no such entry. The pointer leads into `rows_`, so it holds only as long
// as that entry is not removed or replaced.
EdsRow* EdsReaderPage::row(std::uint16_t index, std::uint8_t subindex) {
  const auto object = rows_.find(index);
  if (object == rows_.end()) return nullptr;
  const auto entry = object->second.entries.find(subindex);
  return entry == object->second.entries.end() ? nullptr : &entry->second;
}

// Stores one outcome in its row. An error replaces the error text and leaves the value as it was;
// a success clears the error and is shown for a limited time.
void EdsReaderPage::apply(EdsResult result) {
  EdsRow* target = row(result.index, result.subindex);
  if (target == nullptr) {
    LOG_WARN(log_target_eds_reader, "Can't process {}", pair_text(result.index, result.subindex));
    return;
  }
  // The front mark is the oldest request of this row, so it fits this result only because results
  // come back in the order the requests were posted.
  if (!target->pending.empty()) target->pending.pop_front();
  target->success_text.reset();
  const auto succeeded = [&](const char* text) {
    target->error_text.reset();
    target->success_text = text;
    // The steady clock keeps the display time right when the system time is changed.
    target->success_until = std::chrono::steady_clock::now() + success_shown_for;
  };
  std::visit(common::overloaded{
                 [&](const canopen_client::ClientError& error) { target->error_text = canopen_client::plain_text(error); },
                 [&](const EdsResult::Written&) { succeeded("Written"); },
                 [&](const Bytes& bytes) {
                   succeeded("Read");
                   auto text = bytes_to_text(target->data_type, bytes);
                   if (!text) {
                     LOG_ERROR(log_target_eds_reader, "Couldn't process result for {} {}",
                               pair_text(result.index, result.subindex), text.error());
                     return;
                   }
                   target->value_text = std::move(*text);
                 },
             },
             result.outcome);
}

// Takes everything that is ready, not one result per frame, and returns at once when nothing is,
// so a long "Read all" does not lag behind the worker.
void EdsReaderPage::apply_results() {
  while (true) {
    auto result = worker_->try_take();
    if (result) {
      if (*result) apply(std::move(**result));  // a job that threw was logged by the worker
      continue;
    }
    if (result.error() == common::RecvError::Disconnected) LOG_ERROR(log_target_eds_reader, "Worker thread disconnected");
    return;
  }
}

// Write-only entries are left out, since reading them could only give an error. Entries in closed
// sections are included, because this goes through the rows and not through what is drawn.
std::vector<EdsRequest> EdsReaderPage::read_all_requests() const {
  std::vector<EdsRequest> requests;
  for (const auto& [index, object] : rows_)
    for (const auto& [subindex, entry] : object.entries)
      if (readable(entry)) requests.push_back(EdsRequest{EdsRequest::Read{index, subindex}});
  return requests;
}

// Converts the text of the row by its data type before anything is sent. A text that does not
// convert puts the error on the row and gives no request, so the node sees nothing of it.
std::optional<EdsRequest> EdsReaderPage::write_request(EdsRow& target) const {
  auto bytes = text_to_bytes(target.data_type, target.value_text);
  if (!bytes) {
    target.error_text = fmt::format("{}", bytes.error());
    return std::nullopt;
  }
  return EdsRequest{EdsRequest::Write{target.index, target.subindex, std::move(*bytes)}};
}

void EdsReaderPage::send(std::vector<EdsRequest> requests) {
  for (auto& request : requests) {
    const bool is_read = std::holds_alternative<EdsRequest::Read>(request.value);
    // Copied out before the request is moved into the worker, because the row is still needed
    // afterwards.
    const auto [index, subindex] = std::visit([](const auto& r) { return std::pair{r.index, r.subindex}; }, request.value);
    // A request that was not accepted brings no result, so its row gets no pending mark; nothing
    // would ever remove it.
    if (!worker_->post(std::move(request))) {
      LOG_ERROR(log_target_eds_reader, "Error sending to worker {}", "SendError { .. }");
      continue;
    }
    if (EdsRow* target = row(index, subindex)) {
      // The worker may already have finished by now, but its result is taken only by
      // `apply_results` in a later frame, so the mark is in place before it is needed.
      target->pending.push_back(is_read ? EdsRow::Pending::Read : EdsRow::Pending::Write);
      target->success_text.reset();
    }
  }
}

// Draws one entry as a table row and adds what its buttons ask for to `queued`. The subindex,
// inside the index pushed by `show`, keeps the repeated labels "##value", "Read" and "Write" apart
// between rows.
void EdsReaderPage::draw_row(EdsRow& entry, std::vector<EdsRequest>& queued) {
  ImGui::PushID(entry.subindex);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  const std::string label = fmt::format("0x{:04X} 0x{:02X} {}", entry.index, entry.subindex, entry.name);
  ImGui::TextUnformatted(label.c_str(), label.c_str() + label.size());

  ImGui::TableNextColumn();
  if (writable(entry)) {
    // In ImGui a negative width is measured from the right edge, so this tiny one fills the
    // column.
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::InputText("##value", &entry.value_text)) {
      // A new input: what the row said about the earlier value goes.
      entry.error_text.reset();
      entry.success_text.reset();
    }
  } else {
    ImGui::TextUnformatted(entry.value_text.c_str(), entry.value_text.c_str() + entry.value_text.size());
  }

  ImGui::TableNextColumn();
  if (readable(entry)) {
    if (ImGui::Button("Read")) queued.push_back(EdsRequest{EdsRequest::Read{entry.index, entry.subindex}});
    if (writable(entry)) ImGui::SameLine();
  }
  if (writable(entry) && ImGui::Button("Write")) {
    // The conversion happens at the click, so the request carries the text as it stands now; later
    // edits do not change it.
    if (auto request = write_request(entry)) queued.push_back(std::move(*request));
  }

  ImGui::TableNextColumn();
  if (!entry.tolerances.empty()) {
    // Read only thanks to a tolerance: marked, and hovering tells which.
    ImGui::TextColored(tolerance_color, "(!)");
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      for (const auto& text : entry.tolerances) ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
      ImGui::EndTooltip();
    }
    ImGui::SameLine();
  }
  // Until the next action: what is under way, else the last outcome.
  if (!entry.pending.empty()) {
    // Shows the oldest request under way: after "Read" and then "Write" it says "Reading ..."
    // until the read has answered, and only then "Writing ...".
    ImGui::TextDisabled("%s", entry.pending.front() == EdsRow::Pending::Write ? "Writing ..." : "Reading ...");
  } else if (entry.error_text) {
    // Passed as an argument, not as the format, so that a percent sign in the text is drawn as it
    // is.
    ImGui::TextColored(error_color, "%s", entry.error_text->c_str());
  } else if (entry.success_text && std::chrono::steady_clock::now() < entry.success_until) {
    ImGui::TextColored(success_color, "%s", entry.success_text->c_str());
  }
  ImGui::PopID();
}

namespace {
// Shared by single entries and sections so that their columns line up. When it gives false,
// `EndTable` must not be called. The fixed id "##rows" can repeat because `show` pushes the
// object's index around each table.
bool begin_rows_table() {
  if (!ImGui::BeginTable("##rows", 4, ImGuiTableFlags_SizingFixedFit)) return false;
  ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, label_column_width);
  ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthFixed, value_column_width);
  ImGui::TableSetupColumn("buttons", ImGuiTableColumnFlags_WidthFixed, buttons_column_width);
  ImGui::TableSetupColumn("error", ImGuiTableColumnFlags_WidthStretch);
  return true;
}
}  // namespace

// Continues the line of the button drawn just before it, so it has to be called right after "Read
// all".
void EdsReaderPage::draw_progress() {
  if (!worker_->busy()) return;
  const WorkerProgress progress = worker_->progress();
  const std::string text = fmt::format("{} / {}", progress.requests_done, progress.requests_total);
  ImGui::SameLine();
  ImGui::ProgressBar(progress.fraction(), ImVec2(progress_width, 0.0f), text.c_str());
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) cancel();
}

void EdsReaderPage::draw_findings() const {
  if (findings_.empty()) return;
  const std::string title = fmt::format("Read tolerantly: {} findings", findings_.size());
  ImGui::TextColored(tolerance_color, "%s", title.c_str());
  // As high as its lines need, up to the limit: with lines of 20 and padding of 8, 3 findings take
  // 76, while 7 would take 156 and are cut to 140 and scroll.
  const float height = std::min(findings_height, ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(findings_.size()) +
                                                     ImGui::GetStyle().WindowPadding.y * 2.0f);
  ImGui::BeginChild("##findings", ImVec2(0.0f, height), true);
  for (const auto& finding : findings_) {
    const std::string text = fmt::format("{}", finding);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  }
  ImGui::EndChild();
}

Navigation EdsReaderPage::show(UiContext&) {
  // Before the drawing, so that results which came since the last frame are already shown in this
  // one.
  apply_results();

  draw_findings();
  std::vector<EdsRequest> queued;
  // Replaces the queue, which is still empty at this point; the rows add to it only further down.
  if (ImGui::Button("Read all")) queued = read_all_requests();
  draw_progress();

  ImGui::BeginChild("##eds_table", ImVec2(0.0f, 0.0f), false);
  for (auto& [index, object] : rows_) {
    ImGui::PushID(static_cast<int>(index));
    // An object with a single entry is drawn directly as a row, under the entry's own name and
    // without a section to open.
    if (object.entries.size() == 1) {
      if (begin_rows_table()) {
        draw_row(object.entries.begin()->second, queued);
        ImGui::EndTable();
      }
    } else {
      // Objects with several entries, and those without any (SubNumber=0), get a section of
      // their own; an empty one says so, so that the object the EDS lists is not hidden.
      const std::string title = fmt::format("0x{:04X} {}", index, object.name);
      if (ImGui::CollapsingHeader(title.c_str())) {
        if (object.entries.empty()) {
          ImGui::TextDisabled("No entries");
        } else if (begin_rows_table()) {
          for (auto& [subindex, entry] : object.entries) draw_row(entry, queued);
          ImGui::EndTable();
        }
      }
    }
    ImGui::PopID();
  }
  ImGui::EndChild();

  // Requests leave after the drawing, in the order they were queued.
  send(std::move(queued));
  return nav::Stay{};
}

}  // namespace peltagui::tools::can
