/*
 * Turns a captured frame and its decoded form into the text cells of one row. A time is kept in
 * UTC together with an offset taken from the C library's local time, and the two are added only
 * when the text is built. A decoded message goes first to the broadcast or the node branch and
 * then through std::visit, where compile-time type tests pick the wording. The functions keep no
 * state of their own; only taking an offset depends on the process's time zone.
 */
#include "canopen_text/sniffer_text.hpp"

#include <ctime>
#include <iterator>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace canopen_text {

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
  // std::tm counts years from 1900 and months from 0, while chrono uses calendar numbers: tm_year
  // 124 and tm_mon 2 mean March 2024.
  const chrono::year_month_day date{chrono::year{local.tm_year + 1900},
                                    chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                    chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const auto local_as_utc = chrono::sys_days{date} + chrono::hours{local.tm_hour} + chrono::minutes{local.tm_min} +
                            chrono::seconds{local.tm_sec};
  // In a zone two hours east, when = 0 gives the local fields 1970-01-01 02:00:00, so the
  // difference is 7200 s; zones west of UTC come out negative.
  return local_as_utc.time_since_epoch() - chrono::seconds{when};
}

// "%Y-%m-%d %H:%M:%S" plus milliseconds, of a point on the calendar as it stands.
std::string calendar_text(chrono::sys_time<chrono::milliseconds> when) {
  // floor rounds towards the past, so instants before 1970 keep a time of day from 00:00 up: -1 ms
  // falls on 1969-12-31 at 23:59:59.999.
  const auto day = chrono::floor<chrono::days>(when);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::milliseconds> clock{when - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Gives nullptr for a type that is no PDO, which node_text turns into a compile error. The leading
// space lets the name follow the node number directly.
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
          // A time without a calendar date shows as the epoch.
          const auto when = m.time.date_time();
          return fmt::format("Time {} ({})", m.time,
                             calendar_text(when ? *when : chrono::sys_time<chrono::milliseconds>{}));
        } else if constexpr (std::is_same_v<T, BroadcastMessage::LssRequest>) {
          return fmt::format("LssRequest {:X}", m.request);
        } else {
          // A new alternative in the variant stops the build here instead of being worded as an
          // LssResponse.
          static_assert(std::is_same_v<T, BroadcastMessage::LssResponse>);
          return fmt::format("LssResponse {:X}", m.response);
        }
      },
      message.value);
}

std::string node_text(std::uint8_t node_id, const NodeMessage& message) {
  std::string out = fmt::format("Node: {}", node_id);
  // The iterator refers to the string itself and not to a position in it, so mixing format_to with
  // += below keeps the text in order even when the string reallocates.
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
          // The space comes before each byte, so an empty PDO ends right after its name.
          for (const std::uint8_t byte : m.pdo.payload()) fmt::format_to(it, " {:02X}", byte);
        }
      },
      message.value);
  return out;
}

}  // namespace

LocalTime LocalTime::now() { return at(chrono::floor<chrono::milliseconds>(chrono::system_clock::now())); }

LocalTime LocalTime::at(chrono::sys_time<chrono::milliseconds> utc) {
  // time_t gets whole seconds, and floor moves earlier for times before 1970 as well: -1500 ms
  // becomes -2 s. The milliseconds stay in `utc`.
  return {utc, utc_offset_at(static_cast<std::time_t>(chrono::floor<chrono::seconds>(utc).time_since_epoch().count()))};
}

std::string time_text(const LocalTime& time) { return calendar_text(time.utc + time.utc_offset); }

// Three is a minimum width: 0x5 shows as 0x005, and an identifier above 0xFFF keeps all its
// digits.
std::string identifier_text(std::uint32_t id) { return fmt::format("0x{:03X}", id); }

std::string data_text(const drivers::CanFrame& frame) {
  std::string out;
  // Room for eight bytes at three characters each.
  out.reserve(24);
  for (const std::uint8_t byte : frame.payload()) fmt::format_to(std::back_inserter(out), "{:02X} ", byte);
  return out;
}

std::string meaning_text(const CanOpenMessage& message) {
  if (const auto* broadcast = std::get_if<CanOpenMessage::Broadcast>(&message.value))
    return broadcast_text(broadcast->message);
  // std::get throws std::bad_variant_access if the message holds neither a broadcast nor a node
  // message.
  const auto& node = std::get<CanOpenMessage::Node>(message.value);
  return node_text(node.node_id, node.message);
}

}  // namespace canopen_text
