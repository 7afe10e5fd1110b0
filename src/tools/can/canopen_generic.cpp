/*
 * Reads one object from a CANopen node and shows the bytes or the reason for the failure. The page
 * turns its text fields into a ReadRequest, ReadWorker hands that to a background job, and poll()
 * collects the outcome on a later frame, so drawing never waits for the bus. The worker's status
 * is the one state that the buttons and the result line follow. Fields that do not parse never
 * reach the bus: their message goes into the same status through refuse().
 */
#include "tools/can/canopen_generic.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/bytes.hpp"
#include "canopen_client/node.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "tools/can/node_id.hpp"

namespace peltagui::tools::can {

namespace {

// Accepts bare hex digits in either case after at most one plus sign. Leading zeros are fine,
// while spaces, a minus and "0x" are refused. For 8 bits, "1F" goes 1, 31 and is accepted; "100"
// goes 1, 16, 256 and stops above 255.
template <typename T>
std::optional<T> parse_hex(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;  // checked after every digit, so it never exceeds 16 * max + 15
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

// Opaque yellow, used for the text of a failed read.
constexpr ImU32 error_color = IM_COL32(255, 255, 0, 255);

}  // namespace

std::optional<std::uint8_t> parse_hex_u8(std::string_view text) noexcept { return parse_hex<std::uint8_t>(text); }
std::optional<std::uint16_t> parse_hex_u16(std::string_view text) noexcept { return parse_hex<std::uint16_t>(text); }

// Compares while still unsigned, so a huge entry is cut to the limit before the cast and cannot
// turn into a negative duration.
std::chrono::milliseconds read_timeout(std::uint64_t milliseconds) noexcept {
  const auto limit = static_cast<std::uint64_t>(max_read_timeout.count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds < limit ? milliseconds : limit));
}

// All three fields must parse or there is no request. The timeout cannot fail; it is only capped.
std::optional<ReadRequest> parse_read_request(std::string_view node, std::string_view index, std::string_view subindex,
                                              std::uint64_t timeout_ms) {
  const auto node_id = parse_hex_u8(node);
  const auto index_value = parse_hex_u16(index);
  const auto subindex_value = parse_hex_u8(subindex);
  if (!node_id || !index_value || !subindex_value) return std::nullopt;
  return ReadRequest{*node_id, *index_value, *subindex_value, read_timeout(timeout_ms)};
}

// Checks in the same order and with the same parsers as parse_read_request, so it has a message
// exactly when that gives no request. Only the first bad field is named, and the text is empty
// when all are good.
std::string read_fields_problem(std::string_view node, std::string_view index, std::string_view subindex) {
  const auto problem = [](const char* field, std::string_view text, const char* range) {
    return fmt::format("{} \"{}\" is not {} in hexadecimal (digits only, no 0x)", field, text, range);
  };
  if (!parse_hex_u8(node)) return problem("Node ID", node, "00 to FF");
  if (!parse_hex_u16(index)) return problem("Index", index, "0000 to FFFF");
  if (!parse_hex_u8(subindex)) return problem("Subindex", subindex, "00 to FF");
  return {};
}

// Blocks until the answer, an error or the timeout, so the page runs it on the worker. `control`
// goes on to the transfer. Each failure comes back as text for the user.
ReadOutcome read_object(const std::shared_ptr<canopen_client::Bus>& bus, const ReadRequest& request,
                        const canopen_client::TransferControl& control) {
  using canopen_client::NodeSelector;
  auto node = canopen_client::Node::create(bus, NodeSelector{NodeSelector::Id{request.node_id}}, request.timeout);
  if (!node) return tl::unexpected(fmt::format("Error {}", node.error()));
  auto bytes = (*node)->read(request.index, request.subindex, (*node)->timeout(), control);
  if (!bytes) {
    LOG_WARN(log_target_diag_tool, "Read of {:04X}:{:02X} on node {} failed: {}", request.index, request.subindex,
             request.node_id, bytes.error());
    // A timeout gets its own wording with the node and the wait. The node is in hexadecimal here,
    // as it is typed in the field, but decimal in the log: node 10 reads "A" on screen.
    if (bytes.error().is<canopen_client::ClientError::SdoTimeout>())
      return tl::unexpected(fmt::format("No answer from node {:X} within {} ms", request.node_id, request.timeout.count()));
    return tl::unexpected(canopen_client::plain_text(bytes.error()));
  }
  return std::move(*bytes);
}

std::string bytes_text(std::span<const std::uint8_t> bytes) { return common::debug_bytes_hex(bytes); }

ReadWorker::ReadWorker(ReadJob job) : worker_(log_target_diag_tool, std::move(job)) {}

// One read at a time: nothing is posted while one is running, and the status changes only after
// the worker has taken the request. A false leaves the earlier status as it was.
bool ReadWorker::start(const ReadRequest& request) {
  if (running() || !worker_.post(request)) return false;
  status_ = Running{request};
  return true;
}

// Ignored during a read, because overwriting Running would make poll() stop collecting that read's
// outcome.
void ReadWorker::refuse(std::string text) {
  if (!running()) status_ = Failed{std::move(text)};
}

// Meant to be called each frame; it never waits. Without a running read there is nothing to
// collect.
void ReadWorker::poll() {
  if (!running()) return;
  // The answer comes in layers: whether anything arrived, whether the job finished without
  // throwing, and whether the read itself succeeded. An error other than Disconnected means no
  // answer yet, so the status stays Running.
  auto taken = worker_.try_take();
  if (!taken) {
    if (taken.error() == common::RecvError::Disconnected) status_ = Failed{"Error Thread panicked"};
    return;
  }
  if (!*taken) {
    status_ = Failed{"Error Thread panicked"};  // the job threw; the worker logged it
    return;
  }
  ReadOutcome& read = **taken;
  if (read) {
    status_ = Done{std::move(*read)};
  } else {
    status_ = Failed{std::move(read.error())};
  }
}

// Empty while a read is running or before the first one; the page draws its own line for a running
// read.
std::string ReadWorker::result_text() const {
  if (const auto* done = std::get_if<Done>(&status_)) return bytes_text(done->bytes);
  if (const auto* failed = std::get_if<Failed>(&status_)) return failed->text;
  return {};
}

// The bus is copied for both uses rather than moved, since the order in which the arguments are
// evaluated is not fixed. The job's own share keeps the bus alive for as long as the job exists.
DiagToolPage::DiagToolPage(std::shared_ptr<canopen_client::Bus> bus)
    : DiagToolPage(bus, [bus](const ReadRequest& request, const canopen_client::TransferControl& control) {
        return read_object(bus, request, control);
      }) {}

// The sniffer is built from the member, because the parameter has already been moved from. That
// requires `bus_` to be declared before `sniffer_`.
DiagToolPage::DiagToolPage(std::shared_ptr<canopen_client::Bus> bus, ReadJob job)
    : bus_(std::move(bus)), sniffer_(bus_), worker_(std::move(job)) {}

// Checks in two steps: first that the fields are hexadecimal and in range, then that the number is
// allowed as a node ID. A refusal at either step shows its text in place of a result and sends
// nothing.
bool DiagToolPage::read() {
  const auto request = parse_read_request(node_text, index_text, subindex_text, timeout_ms);
  if (!request) {
    worker_.refuse(read_fields_problem(node_text, index_text, subindex_text));
    return false;
  }
  if (auto id = checked_node_id(request->node_id); !id) {
    worker_.refuse(fmt::format("Error {}", id.error()));
    return false;
  }
  return worker_.start(*request);
}

Navigation DiagToolPage::show(UiContext&) {
  const float digit = ImGui::CalcTextSize("0").x;
  const float field_padding = ImGui::GetStyle().FramePadding.x * 2.0f;
  bool edited = false;  // a new input: the result of the earlier one goes
  const auto field = [&](const char* label, const char* id, std::string& text, float digits) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(digit * digits + field_padding);
    // `|=` still evaluates its right side when `edited` is already true, so each field is drawn;
    // `||` would skip the later ones.
    edited |= ImGui::InputText(id, &text);
    ImGui::SameLine();
  };
  field("Node ID:", "##node_id", node_text, 4.0f);
  field("Index:", "##index", index_text, 6.0f);
  field("Subindex:", "##subindex", subindex_text, 4.0f);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Timeout (ms):");
  ImGui::SameLine();
  constexpr std::uint64_t timeout_min = 0;
  constexpr std::uint64_t timeout_max = std::numeric_limits<std::uint64_t>::max();
  ImGui::SetNextItemWidth(digit * 10.0f + field_padding);
  // Offers the whole 64-bit range. The value is capped when the request is made, not in the field.
  edited |= ImGui::DragScalar("##timeout", ImGuiDataType_U64, &timeout_ms, 1.0f, &timeout_min, &timeout_max);
  if (edited) worker_.clear();
  ImGui::SameLine();
  // Polled before the buttons and the result line, so an outcome that has just arrived frees
  // "Leer" and is shown in this same frame.
  worker_.poll();
  ImGui::BeginDisabled(worker_.running());
  // A successful read() sets Running at once, so "Cancel" below is already enabled in the frame of
  // the click.
  if (ImGui::Button("Leer")) read();
  ImGui::EndDisabled();
  ImGui::SameLine();
  // Always laid out, so that "Leer" and the fields never move when a read starts or ends.
  ImGui::BeginDisabled(!worker_.running());
  if (ImGui::Button("Cancel")) worker_.cancel();
  ImGui::EndDisabled();

  const std::string result = worker_.result_text();
  if (const auto* running = std::get_if<ReadWorker::Running>(&worker_.status())) {
    const ReadRequest& r = running->request;
    ImGui::TextDisabled("Reading %04X:%02X of node %X ...", r.index, r.subindex, r.node_id);
  } else if (worker_.failed()) {
    ImGui::PushStyleColor(ImGuiCol_Text, error_color);
    // Drawn unformatted because the text may hold a percent sign, which ImGui::Text would take for
    // a format.
    ImGui::TextUnformatted(result.c_str());
    ImGui::PopStyleColor();
  } else {
    ImGui::TextUnformatted(result.c_str());
  }

  sniffer_.show();
  return nav::Stay{};
}

std::unique_ptr<Page> make_diag_tool_page(std::shared_ptr<canopen_client::Bus> bus) {
  return std::make_unique<DiagToolPage>(std::move(bus));
}

}  // namespace peltagui::tools::can

namespace peltagui {

// Position 10 puts the tile before the other bus tools of its group at 20 and 30. The factory
// gives a page and no error text, as nothing is read from the bus until the user asks for it.
void register_diag_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::Tooling, 10, "CANOpen Diag Tool",
                ToolEntry::OnBus{ToolKind::DiagTool, 250000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services&) -> ToolPageResult {
                                   return tools::can::make_diag_tool_page(std::move(bus));
                                 }}});
}

}  // namespace peltagui
