#include "tools/can/canopen_sniffer.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>

namespace peltagui::tools::can {

namespace {

using canopen::BroadcastMessage;
using canopen::CanOpenMessage;
using canopen::NodeMessage;
namespace chrono = std::chrono;

// The local UTC offset at `when`: the local calendar fields read back as if they were UTC.
chrono::seconds utc_offset_at(std::time_t when) {
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  const chrono::year_month_day date{chrono::year{local.tm_year + 1900},
                                    chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                    chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const auto local_as_utc = chrono::sys_days{date} + chrono::hours{local.tm_hour} + chrono::minutes{local.tm_min} +
                            chrono::seconds{local.tm_sec};
  return local_as_utc.time_since_epoch() - chrono::seconds{when};
}

// "%Y-%m-%d %H:%M:%S" plus milliseconds, of a point on the calendar as it stands.
std::string calendar_text(chrono::sys_time<chrono::milliseconds> when) {
  const auto day = chrono::floor<chrono::days>(when);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::milliseconds> clock{when - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

template <typename T>
constexpr const char* pdo_name() {
  if constexpr (std::is_same_v<T, NodeMessage::Pdo1Produce>) return " Pdo1 Produce";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo1Consume>) return " Pdo1 Consume";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo2Produce>) return " Pdo2 Produce";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo2Consume>) return " Pdo2 Consume";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo3Produce>) return " Pdo3 Produce";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo3Consume>) return " Pdo3 Consume";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo4Produce>) return " Pdo4 Produce";
  if constexpr (std::is_same_v<T, NodeMessage::Pdo4Consume>) return " Pdo4 Consume";
  return nullptr;
}

std::string broadcast_text(const BroadcastMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, BroadcastMessage::Nmt>) {
          return fmt::format("Nmt Order {} to {:02X}", m.command, m.node_id);
        } else if constexpr (std::is_same_v<T, BroadcastMessage::Sync>) {
          return fmt::format("Sync {:02X}", m.counter);
        } else if constexpr (std::is_same_v<T, BroadcastMessage::Time>) {
          const auto when = m.time.date_time();
          return fmt::format("Time {} ({})", m.time,
                             calendar_text(when ? *when : chrono::sys_time<chrono::milliseconds>{}));
        } else if constexpr (std::is_same_v<T, BroadcastMessage::LssRequest>) {
          return fmt::format("LssRequest {:X}", m.request);
        } else {
          static_assert(std::is_same_v<T, BroadcastMessage::LssResponse>);
          return fmt::format("LssResponse {:X}", m.response);
        }
      },
      message.value);
}

std::string node_text(std::uint8_t node_id, const NodeMessage& message) {
  std::string out = fmt::format("Node: {}", node_id);
  auto it = std::back_inserter(out);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::Emcy>) {
          fmt::format_to(it, " Emcy {}", m.emcy);
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoRequest>) {
          fmt::format_to(it, " SdoRequest {}", m.request);
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoResponse>) {
          fmt::format_to(it, " SdoResponse {}", m.response);
        } else if constexpr (std::is_same_v<T, NodeMessage::NmtState>) {
          fmt::format_to(it, " Nmt {}", m.state);
        } else {
          static_assert(pdo_name<T>() != nullptr, "every node message has its text");
          out += pdo_name<T>();
          for (const std::uint8_t byte : m.pdo.payload()) fmt::format_to(it, " {:02X}", byte);
        }
      },
      message.value);
  return out;
}

}  // namespace

LocalTime LocalTime::now() {
  const auto utc = chrono::floor<chrono::milliseconds>(chrono::system_clock::now());
  return {utc, utc_offset_at(static_cast<std::time_t>(chrono::floor<chrono::seconds>(utc).time_since_epoch().count()))};
}

std::string time_text(const LocalTime& time) { return calendar_text(time.utc + time.utc_offset); }

std::string identifier_text(std::uint32_t id) { return fmt::format("0x{:03X}", id); }

std::string data_text(const drivers::CanFrame& frame) {
  std::string out;
  out.reserve(24);
  for (const std::uint8_t byte : frame.payload()) fmt::format_to(std::back_inserter(out), "{:02X} ", byte);
  return out;
}

std::string meaning_text(const CanOpenMessage& message) {
  if (const auto* broadcast = std::get_if<CanOpenMessage::Broadcast>(&message.value))
    return broadcast_text(broadcast->message);
  const auto& node = std::get<CanOpenMessage::Node>(message.value);
  return node_text(node.node_id, node.message);
}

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
