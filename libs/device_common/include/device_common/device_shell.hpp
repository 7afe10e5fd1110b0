#pragma once

// The part of a device object that every device family shares: the node handle and its events,
// the polling thread with its groups and their cache, the message thread, the record reads and
// whole-record writes with the device's refusal list, and the update state. A family is a traits
// struct of data (its groups and records as tables, its rotation, alarm names, texts, log
// targets and error kinds) and a class derived from `DeviceShell<Itself, Traits>` that adds what
// is really its own (identity reads, actions, unlocks):
//
//   struct MyFamily {
//     using Events = MyEvents; using Error = MyError; using UpdateState = MyUpdateState;  // family_error.hpp
//     static constexpr auto targets = device_common::library_targets<"my_lib", "peltagui::devices::my">;
//     static constexpr auto groups = std::tuple{...};    // see device_tables.hpp
//     static constexpr auto records = std::tuple{...};
//     static constexpr device_common::PollSlot rotation[] = {...};
//     static constexpr std::array<std::string_view, 4> alarm_names{...};
//     static constexpr auto refusal_list_failure = device_common::RefusalListFailure::ReadError;
//     static constexpr const char* update_progress = "My update progress: ";
//     static bool may_start(const MyUpdateState& state);   // no update under way
//     static void notify(MyEvents& events, const std::string& text);
//     static std::vector<std::uint8_t> record_payload(std::span<const std::uint32_t> values);
//     struct Extra { ... };  static void forget_identity(Extra&);  // optional: the family's own cache
//   };
//   class MyDevice final : public device_common::DeviceShell<MyDevice, MyFamily> { ... };
//
// The derived class holds no data of its own: the family's extra cache lives in the shell
// (`Family::Extra`), so that the threads, which call into the derived class, never outlive
// anything they touch. Its destructor calls `stop_threads()` first.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "common/history.hpp"
#include "device_common/alarms.hpp"
#include "device_common/device_tables.hpp"
#include "device_common/family_error.hpp"
#include "device_common/group_reader.hpp"
#include "device_common/guarded.hpp"
#include "device_common/message_thread.hpp"
#include "device_common/poller.hpp"
#include "device_common/records.hpp"
#include "logging/log.hpp"

namespace device_common {

// The device's rhythm and time-outs; tests shorten them.
struct DeviceTiming {
  std::chrono::milliseconds poll_period{100};
  std::chrono::milliseconds min_sleep{20};         // between two cycles, however late
  std::chrono::milliseconds response_timeout{50};  // of each polling read
  std::chrono::milliseconds heartbeat_limit{2000};
};

// Log targets of a family's modules, and the device page's (where the update entry routines log).
struct DeviceTargets {
  const char* lib;
  const char* sdo;
  const char* pdo;
  const char* heartbeat;
  const char* alarms;
  const char* update;
  const char* page;
};

// A log target's text as a template argument: `library_targets<"my_lib", "peltagui::devices::my">`.
template <std::size_t N>
struct TargetName {
  char text[N]{};
  constexpr TargetName(const char (&name)[N]) {  // NOLINT: implicit from a string literal
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

namespace detail {
template <TargetName root, TargetName suffix>
inline constexpr auto joined_target = [] {
  std::array<char, sizeof(root.text) + sizeof(suffix.text) - 1> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < sizeof(root.text); ++i) out[at++] = root.text[i];
  for (const char c : suffix.text) out[at++] = c;
  return out;
}();
}  // namespace detail

// The targets of a library named `lib`: "lib", "lib::sdo", "lib::pdo", "lib::heartbeat",
// "lib::alarms", "lib::update"; `page` is the device page's.
template <TargetName lib, TargetName page>
inline constexpr DeviceTargets library_targets{lib.text,
                                               detail::joined_target<lib, "::sdo">.data(),
                                               detail::joined_target<lib, "::pdo">.data(),
                                               detail::joined_target<lib, "::heartbeat">.data(),
                                               detail::joined_target<lib, "::alarms">.data(),
                                               detail::joined_target<lib, "::update">.data(),
                                               page.text};

// What a failed read of a refusal list gives: the write's own error, or the read's.
enum class RefusalListFailure : std::uint8_t { WriteError, ReadError };

// Whether a change of the update state is logged and reported (`DeviceShell::move_update_state`).
enum class Publish : std::uint8_t { No, Yes };

namespace detail {
template <typename Tables>
struct GuardedValues;
template <typename... Tables>
struct GuardedValues<std::tuple<Tables...>> {
  using type = std::tuple<Guarded<typename Tables::Value>...>;
};
struct NoExtra {};
template <typename Family>
struct ExtraOf {
  using type = NoExtra;
};
template <typename Family>
  requires requires { typename Family::Extra; }
struct ExtraOf<Family> {
  using type = typename Family::Extra;
};
}  // namespace detail

template <typename Derived, typename FamilyTraits>
class DeviceShell {
  using GroupTables = std::remove_cvref_t<decltype(FamilyTraits::groups)>;
  using RecordTables = std::remove_cvref_t<decltype(FamilyTraits::records)>;
  static constexpr std::size_t group_count = std::tuple_size_v<GroupTables>;
  static constexpr std::size_t record_count = std::tuple_size_v<RecordTables>;

 public:
  using Family = FamilyTraits;
  using Events = typename Family::Events;
  using Error = typename Family::Error;
  using UpdateState = typename Family::UpdateState;
  using Alarms = AlarmSet<std::tuple_size_v<std::remove_cvref_t<decltype(Family::alarm_names)>>>;
  // The type of group I and of record I of the family's tables.
  template <std::size_t I>
  using Group = typename std::tuple_element_t<I, GroupTables>::Value;
  template <std::size_t I>
  using Record = typename std::tuple_element_t<I, RecordTables>::Value;

  DeviceShell(const DeviceShell&) = delete;
  DeviceShell& operator=(const DeviceShell&) = delete;

  // A device object around a node handle of the device; subscribes its two listeners of the
  // node's frames and sends nothing. Without `events` the default (logging) events are used.
  [[nodiscard]] static std::unique_ptr<Derived> create(std::shared_ptr<canopen_client::Node> node,
                                                       std::unique_ptr<Events> events = nullptr,
                                                       DeviceTiming timing = {}) {
    return std::unique_ptr<Derived>(new Derived(std::move(node), std::move(events), timing));
  }
  // Runs the family's start step (`Derived::on_start`, when it has one), then starts the polling
  // and message threads.
  [[nodiscard]] static std::shared_ptr<Derived> start(std::unique_ptr<Derived> device) {
    if constexpr (requires { device->on_start(); }) device->on_start();
    std::shared_ptr<Derived> shared = std::move(device);
    shared->start_threads();
    return shared;
  }

  // ---- The cache; every group getter gives none until the first pass is complete ----
  template <std::size_t I>
  [[nodiscard]] std::optional<Group<I>> group() const {
    return when_initialized(std::get<I>(groups_));
  }
  template <std::size_t I>
  [[nodiscard]] std::optional<Record<I>> record() const {
    return when_initialized(std::get<I>(records_));
  }
  [[nodiscard]] std::uint32_t serial() const noexcept { return serial_.load(); }
  [[nodiscard]] Alarms alarms() const { return alarms_.copy(); }
  [[nodiscard]] UpdateState update_state() const { return update_state_.copy(); }
  [[nodiscard]] bool initialized() const { return poller_.initialized(); }
  // Waits for the first pass; false when the time ran out first.
  [[nodiscard]] bool wait_initialized(std::chrono::milliseconds within) const { return poller_.wait_initialized(within); }
  // When the device's last heartbeat came (the creation time until the first one).
  [[nodiscard]] std::chrono::steady_clock::time_point last_heartbeat() const { return messages_.last_heartbeat(); }

  // Every numeric field of every group read, as series named "{group}/{field}" ("meas/v_output";
  // the group's key in the measures JSON, `Family::group_keys`, else its table name), each read
  // of one polling cycle stamped with the cycle's start; alarms and state changes as marks. Kept
  // for the device object's life in a fixed amount of memory (see `common::TimeSeries`).
  [[nodiscard]] const common::History& history() const noexcept { return history_; }

  [[nodiscard]] const std::shared_ptr<canopen_client::Node>& node() const noexcept { return node_; }
  [[nodiscard]] const DeviceTiming& timing() const noexcept { return timing_; }
  [[nodiscard]] Events& events() noexcept { return *events_; }

  // ---- Operations on the caller's thread ----
  // The values of record I read at once (after a write, or a calibration).
  template <std::size_t I>
  void read_record() {
    read_values<I>({});
  }

  // Writes all values of record I (words in address order, framed as the family frames a
  // record) in one download, then reads the record again. A write the device refused (an SDO
  // abort) gives `failures::Refused` with the names it lists at :05, or `failures::Transfer`
  // when that list cannot be read or is empty; any other failure (a time-out, a lost adapter)
  // gives the write's error at once: a list the device still holds would be an earlier write's.
  // Nothing is sent while the record's values have not been read from the device (`NotRead`):
  // the values to write can only have come from somewhere else, and a whole-record write of them
  // would put zeros over the serial, variant and calibration.
  template <std::size_t I>
  tl::expected<void, Error> write_record(std::span<const std::uint32_t, Record<I>::size> values) {
    if (!std::get<I>(records_).copy().values_read) return tl::unexpected(Error{failures::NotRead{}});
    const auto& table = std::get<I>(Family::records);
    auto written = write_whole(table.object.index, values, table.variables, table.refused_offset);
    if (written) read_record<I>();
    return written;
  }

  // The family's error for a failed transfer and for a failure of the update's own.
  [[nodiscard]] static Error transfer_error(canopen_client::ClientError error) {
    return Error{failures::Transfer{std::move(error)}};
  }
  [[nodiscard]] static Error update_error(std::string text) {
    return Error{failures::Update{std::move(text)}};
  }

  // ---- For the firmware update ----
  // Holds the polling thread between two cycles for as long as the lock is held.
  [[nodiscard]] std::unique_lock<std::mutex> pause_polling() { return poller_.pause(); }
  // Forgets the family's identity text and makes the next cycle a first pass again.
  void restart_polling() {
    if constexpr (requires { Family::forget_identity(extra_); }) Family::forget_identity(extra_);
    poller_.reset();
  }
  // Logs "{progress}{state}" at debug level, stores the state and reports it.
  void set_update_state(UpdateState state) {
    LOG_DEBUG(Family::targets.update, "{}{}", Family::update_progress, state);
    update_state_.set(state);
    events_->on_update_state(state);
  }
  // Moves to `next` unless an update is under way (the family's `may_start` says no): then gives
  // the state that refused it and changes nothing. With `Publish::Yes` the move is logged and
  // reported as `set_update_state` does. Of two updates started together, one moves.
  [[nodiscard]] std::optional<UpdateState> move_update_state(const UpdateState& next, Publish publish) {
    auto running = update_state_.update([&](UpdateState& state) -> std::optional<UpdateState> {
      if (!Family::may_start(state)) return state;
      state = next;
      return std::nullopt;
    });
    if (!running && publish == Publish::Yes) {
      LOG_DEBUG(Family::targets.update, "{}{}", Family::update_progress, next);
      events_->on_update_state(next);
    }
    return running;
  }

 protected:
  DeviceShell(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<Events> events, DeviceTiming timing)
      : node_(std::move(node)),
        events_(events ? std::move(events) : std::make_unique<Events>()),
        timing_(timing),
        // Only the device's own frames: a rack puts two dozen devices on one bus.
        sdo_responses_(node_->bus()->subscribe(canopen_client::accept_node(node_->node_id()))),
        reader_(*node_, sdo_responses_, timing_.response_timeout, Family::targets.sdo),
        messages_(node_->bus(), node_->bus()->subscribe(canopen_client::accept_node(node_->node_id())),
                  {.node_id = node_->node_id(),
                   .heartbeat_limit = timing_.heartbeat_limit,
                   .pdo_target = Family::targets.pdo,
                   .heartbeat_target = Family::targets.heartbeat}),
        poller_(Family::targets.sdo, {timing_.poll_period, timing_.min_sleep}) {
    static_assert(rotation_in_tables(), "a rotation slot names a group or record the family's tables do not have");
  }

  ~DeviceShell() { stop_threads(); }

  // Starts the message and polling threads. They get the object itself, never a shared
  // reference: only owners keep it alive.
  void start_threads() {
    messages_.start(message_handlers());
    poller_.start(polling_plan(), [this] { Family::notify(*events_, "Stop SDO processing"); });
  }
  // Both at once, then waits for both: the message thread ends at once, the polling thread after
  // the transfer under way. The derived class calls it first in its destructor.
  void stop_threads() {
    messages_.request_stop();
    poller_.request_stop();
    messages_.stop();
    poller_.stop();
  }

  // The serial number (0x2001:00), reported and logged when it changed.
  void read_serial(const std::stop_token& stop) {
    auto serial = reader_.read<std::uint32_t>(serial_index, 0, stop);
    if (!serial) return reader_.log_failure("Couln't read serial ", serial.error());
    if (serial_.exchange(*serial) != *serial) {
      events_->on_serial(*serial);
      LOG_INFO(Family::targets.sdo, "Serial number {}", *serial);
    }
  }

  // What a family does with the messages of its device that the message thread does not handle
  // itself (a status PDO, say); a family that has such messages hides this.
  void on_node_message(const canopen::NodeMessage& /*message*/) {}

  Derived& derived() noexcept { return static_cast<Derived&>(*this); }

  std::shared_ptr<canopen_client::Node> node_;
  std::unique_ptr<Events> events_;
  const DeviceTiming timing_;
  canopen_client::Listener sdo_responses_;  // of the group reads, for the device's whole life

  typename detail::GuardedValues<GroupTables>::type groups_;
  typename detail::GuardedValues<RecordTables>::type records_;
  Guarded<Alarms> alarms_;
  Guarded<UpdateState> update_state_;
  typename detail::ExtraOf<Family>::type extra_;  // the family's own cache
  std::atomic<std::uint32_t> serial_{0xFFFFFFFF};
  common::History history_;
  common::History::Clock::time_point cycle_time_{};  // the polling thread's alone

  GroupReader reader_;
  // The threads go first (they are declared last): nothing they use is gone before they end.
  MessageThread messages_;
  Poller poller_;

 private:
  static constexpr std::string_view failure = "Couln't read ";
  using Read = void (DeviceShell::*)(const std::stop_token&);

  // Every read a rotation slot names is in the tables.
  static constexpr bool rotation_in_tables() {
    for (const auto& slot : Family::rotation) {
      const auto count = slot.read.kind == PollRead::Kind::Group ? group_count : record_count;
      if (slot.read.kind != PollRead::Kind::Alarms && slot.read.table >= count) return false;
      if (slot.modulus == 0) return false;
    }
    return true;
  }

  // The reads of each group, of each record's values and of each record's limits, by place.
  template <std::size_t... I>
  static std::array<Read, sizeof...(I)> group_reads(std::index_sequence<I...>) {
    return {&DeviceShell::read_group<I>...};
  }
  template <std::size_t... I>
  static std::array<Read, sizeof...(I)> value_reads(std::index_sequence<I...>) {
    return {&DeviceShell::read_values<I>...};
  }
  template <std::size_t... I>
  static std::array<Read, sizeof...(I)> limit_reads(std::index_sequence<I...>) {
    return {&DeviceShell::read_limits<I>...};
  }

  static Read read_of(PollRead read) {
    switch (read.kind) {
      case PollRead::Kind::Group: return group_reads(std::make_index_sequence<group_count>{})[read.table];
      case PollRead::Kind::Values: return value_reads(std::make_index_sequence<record_count>{})[read.table];
      case PollRead::Kind::Limits: return limit_reads(std::make_index_sequence<record_count>{})[read.table];
      case PollRead::Kind::Alarms: break;
    }
    return &DeviceShell::read_alarms;
  }

  template <typename T>
  std::optional<T> when_initialized(const Guarded<T>& value) const {
    if (!poller_.initialized()) return std::nullopt;
    return value.copy();
  }

  // First pass: the alarms, every group in table order, then every record's limits and values.
  Poller::Plan polling_plan() {
    const auto call = [this](Read read) { return [this, read](std::stop_token stop) { (this->*read)(stop); }; };
    Poller::Plan plan{.cycle_start = [this] { cycle_time_ = common::History::Clock::now(); },
                      .identity = [this](std::stop_token stop) { derived().read_identity(stop); },
                      .first_pass = {},
                      .rotation = {}};
    plan.first_pass.push_back(call(&DeviceShell::read_alarms));
    for (std::uint8_t i = 0; i < group_count; ++i) plan.first_pass.push_back(call(read_of(poll::group(i))));
    for (std::uint8_t i = 0; i < record_count; ++i) {
      plan.first_pass.push_back(call(read_of(poll::limits(i))));
      plan.first_pass.push_back(call(read_of(poll::values(i))));
    }
    for (const auto& slot : Family::rotation) plan.rotation.push_back({slot.modulus, slot.remainder, call(read_of(slot.read))});
    return plan;
  }

  template <std::size_t I>
  void read_group(const std::stop_token& stop) {
    const auto& table = std::get<I>(Family::groups);
    if (auto copy = reader_.read_record(table.index, table.subindex, std::get<I>(groups_), table.fields, table.name,
                                        failure, stop)) {
      add_to_history<I>(*copy);
      ((*events_).*table.report)(*copy);
    }
  }

  template <std::size_t I>
  static constexpr std::string_view group_key() {
    if constexpr (requires { Family::group_keys[I]; })
      return Family::group_keys[I];
    else
      return std::get<I>(Family::groups).name;
  }

  template <std::size_t I>
  void add_to_history(const Group<I>& group) {
    std::string key(group_key<I>());
    key += '/';
    const auto prefix = key.size();
    for_each_field(std::get<I>(Family::groups).fields, [&](std::size_t, const auto& f) {
      const auto& value = group.*(f.member);
      key.resize(prefix);
      key += f.name;
      if constexpr (requires { history_value(value); }) {
        if (const auto number = history_value(value)) history_.add(key, cycle_time_, *number);
      } else if constexpr (requires { debug_string(value); value.word(); }) {
        history_.state(key, cycle_time_, debug_string(value));
      }
    });
  }

  // A mark for each alarm whose flag the update changed.
  void mark_alarm_changes(const Alarms& before, const Alarms& after) {
    const auto now = common::History::Clock::now();
    for (std::size_t id = 0; id < Alarms::size; ++id)
      if (before.active[id] != after.active[id])
        history_.mark(now, fmt::format("Alarm {} {}", Family::alarm_names[id], after.active[id] ? "active" : "cleared"));
  }

  template <std::size_t I>
  void read_values(const std::stop_token& stop) {
    const auto& table = std::get<I>(Family::records);
    if (auto copy = reader_.read_values(table.object, std::get<I>(records_), stop)) ((*events_).*table.report)(*copy);
  }

  template <std::size_t I>
  void read_limits(const std::stop_token& stop) {
    reader_.read_limits(std::get<I>(Family::records).object, std::get<I>(records_), stop);
  }

  void read_alarms(const std::stop_token& stop) {
    auto states = reader_.read<std::vector<std::uint8_t>>(alarms_index, 0, stop);
    if (!states) return reader_.log_failure("Couln't read alarms ", states.error());
    Alarms before;
    const auto copy = alarms_.update([&](Alarms& alarms) {
      before = alarms;
      update_alarms(alarms, Family::alarm_names, *states, Family::targets.alarms);
      return alarms;
    });
    mark_alarm_changes(before, copy);
    events_->on_alarms(copy);
  }

  MessageThread::Handlers message_handlers() {
    return {
        .alarm = [this](std::uint8_t id, bool active) { on_alarm_pdo(id, active); },
        .event = [this](std::uint8_t code) { events_->on_event(code); },
        .text = [this](const std::string& line) { Family::notify(*events_, line); },
        .other = [this](const canopen::NodeMessage& message) { derived().on_node_message(message); },
        .stopped = [this] { Family::notify(*events_, "Stop PDO NMT processing"); },
    };
  }

  void on_alarm_pdo(std::uint8_t id, bool active) {
    Alarms before;
    const auto copy = alarms_.update([&](Alarms& alarms) {
      before = alarms;
      update_alarm(alarms, Family::alarm_names, id, active, Family::targets.alarms);
      return alarms;
    });
    mark_alarm_changes(before, copy);
    events_->on_alarm(copy, id, active);
  }

  tl::expected<void, Error> write_whole(std::uint16_t index, std::span<const std::uint32_t> values,
                                        std::span<const Variable> variables, std::uint32_t refused_offset) {
    auto written = node_->write(index, 1, Family::record_payload(values), node_->timeout());
    if (written) return {};
    if (!refused_by_device(written.error())) return tl::unexpected(transfer_error(std::move(written.error())));
    // The device lists what it refused; with an empty list the write's own error stands.
    auto refused = node_->read_as<std::vector<std::uint32_t>>(index, 5, node_->timeout());
    if (!refused) {
      if (Family::refusal_list_failure == RefusalListFailure::ReadError)
        return tl::unexpected(transfer_error(std::move(refused.error())));
      return tl::unexpected(transfer_error(std::move(written.error())));
    }
    if (refused->empty()) return tl::unexpected(transfer_error(std::move(written.error())));
    return tl::unexpected(Error{failures::Refused{refused_names(variables, *refused, refused_offset)}});
  }
};

}  // namespace device_common
