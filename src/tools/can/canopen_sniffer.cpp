#include "tools/can/canopen_sniffer.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>

#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"

namespace peltagui::tools::can {

namespace {
using canopen::CanOpenMessage;
namespace chrono = std::chrono;
}  // namespace

void EntryRing::push(SnifferEntry entry) {
  if (slots_.size() < sniffer_capacity) {
    slots_.push_back(std::move(entry));
    return;
  }
  slots_[head_] = std::move(entry);
  head_ = (head_ + 1) % sniffer_capacity;
}

SnifferState::SnifferState(std::shared_ptr<canopen_client::Bus> bus)
    : bus_(std::move(bus)), received_(bus_->subscribe()), sent_(bus_->subscribe_sent()) {}

std::size_t SnifferState::waiting() const { return received_.size() + sent_.size(); }

std::size_t SnifferState::collect() {
  struct Taken {
    drivers::CanFrame frame;
    chrono::sys_time<chrono::milliseconds> utc;
    bool sent;
  };
  // Only the newest `sniffer_capacity` frames taken can stay; older ones are overwritten here
  // before anything is decoded or stored.
  std::array<Taken, sniffer_capacity> taken{};
  std::size_t count = 0;
  const auto take = [&](canopen_client::Listener& listener, bool sent) {
    auto frame = listener.try_recv();
    if (!frame) return false;
    taken[count % sniffer_capacity] = {*frame, chrono::floor<chrono::milliseconds>(chrono::system_clock::now()), sent};
    ++count;
    return true;
  };

  // What is waiting now bounds the work; frames that arrive meanwhile are left for the next call.
  std::size_t sent_left = sent_.size();
  std::size_t received_left = received_.size();
  while (sent_left > 0 || received_left > 0) {
    bool any = false;
    if (sent_left > 0) {
      const bool got = take(sent_, true);
      sent_left = got ? sent_left - 1 : 0;
      any = got;
    }
    if (received_left > 0) {
      const bool got = take(received_, false);
      received_left = got ? received_left - 1 : 0;
      any = any || got;
    }
    if (!any) break;
  }
  if (count == 0) return 0;

  const auto offset = LocalTime::now().utc_offset;
  const std::size_t kept = count < sniffer_capacity ? count : sniffer_capacity;
  for (std::size_t i = count - kept; i < count; ++i) {
    const Taken& t = taken[i % sniffer_capacity];
    auto decoded = canopen::decode(t.frame);
    entries_.push({decoded ? std::optional<CanOpenMessage>(std::move(*decoded)) : std::nullopt,
                   LocalTime{t.utc, offset}, t.frame, t.sent});
  }
  return count;
}

void SnifferState::show() {
  collect();
  draw();
}

void SnifferState::draw() const {
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                    ImGuiTableFlags_BordersOuter | ImGuiTableFlags_SizingFixedFit;
  if (!ImGui::BeginTable("##sniffer", 5, flags, ImVec2(0.0f, 0.0f))) return;
  const auto width_of = [](const char* sample) { return ImGui::CalcTextSize(sample).x; };
  // Five cells per row and no header row; the fixed columns fit their widest content (D is the
  // widest hexadecimal digit of the font).
  ImGui::TableSetupColumn("##time", ImGuiTableColumnFlags_WidthFixed, width_of("0000-00-00 00:00:00.000"));
  ImGui::TableSetupColumn("##direction", ImGuiTableColumnFlags_WidthFixed, std::max(width_of("Tx"), width_of("Rx")));
  ImGui::TableSetupColumn("##identifier", ImGuiTableColumnFlags_WidthFixed, width_of("0xDDD"));
  ImGui::TableSetupColumn("##data", ImGuiTableColumnFlags_WidthFixed, width_of("DD DD DD DD DD DD DD DD"));
  ImGui::TableSetupColumn("##meaning", ImGuiTableColumnFlags_WidthStretch);

  // Follow the newest row while the view is at the bottom; stay put once the user scrolls up.
  const bool follow = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImGuiListClipper clipper;  // only the visible rows are formatted
  clipper.Begin(static_cast<int>(entries_.size()));
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const SnifferEntry& entry = entries_[static_cast<std::size_t>(row)];
      ImGui::TableNextRow();
      const auto cell = [](int column, const std::string& text) {
        ImGui::TableSetColumnIndex(column);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
      };
      cell(0, time_text(entry.time));
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(entry.sent ? "Tx" : "Rx");
      cell(2, identifier_text(entry.frame.id));
      cell(3, data_text(entry.frame));
      cell(4, meaning_text(entry.message));
    }
  }
  if (follow) ImGui::SetScrollHereY(1.0f);
  ImGui::EndTable();
}

Navigation SnifferPage::show(UiContext&) {
  sniffer_.show();
  return nav::Stay{};
}

std::unique_ptr<Page> make_sniffer_page(std::shared_ptr<canopen_client::Bus> bus) {
  return std::make_unique<SnifferPage>(std::move(bus));
}

}  // namespace peltagui::tools::can

namespace peltagui {

void register_sniffer_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::Tooling, 30, "CANOpen sniffer",
                ToolEntry::OnBus{ToolKind::Sniffer, 250000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services&) -> ToolPageResult {
                                   return tools::can::make_sniffer_page(std::move(bus));
                                 }}});
}

}  // namespace peltagui
