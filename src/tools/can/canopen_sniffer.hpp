#pragma once

// The bus traffic of an open connection as a table: every frame received and every frame this tool
// sent, with the time it was taken, its direction, identifier, data bytes and CANopen meaning.
//
//   SnifferState sniffer(bus);   // both listeners subscribe now, so traffic is kept from here on
//   sniffer.show();              // once per drawn frame: collect what is waiting, then draw the table
//
// The sniffer page adds a toolbar (pause, filter, live figures, recording), a trace opened from a
// file in place of the live bus, and the network and SDO views; the logic of all of them is in
// libs/can_trace, shared with the command line.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "drivers/can_frame.hpp"
#include "can_trace/analysis.hpp"
#include "can_trace/bus_load.hpp"
#include "can_trace/filter.hpp"
#include "can_trace/network.hpp"
#include "can_trace/sdo_transfers.hpp"
#include "can_trace/trace_file.hpp"
#include "canopen_text/sniffer_text.hpp"
#include "common/history.hpp"
#include "main/page.hpp"
#include "platform/file_dialog.hpp"
#include "tools/device_page/trends.hpp"

namespace peltagui::tools::can {

inline constexpr std::size_t sniffer_capacity = 200;
// How many of the frames taken a new filter chooses its rows from (32 bytes each).
inline constexpr std::size_t history_capacity = 100000;

// The cells of a row come from the texts the command line prints too.
using canopen_text::data_text;
using canopen_text::identifier_text;
using canopen_text::LocalTime;
using canopen_text::meaning_text;
using canopen_text::time_text;

struct SnifferEntry {
  std::optional<canopen::CanOpenMessage> message;  // none when the frame does not decode
  LocalTime time;                                  // when the entry was taken from its listener
  drivers::CanFrame frame;
  bool sent = false;
  // Above zero, the row is no frame but the mark of a pause: this many frames came meanwhile and
  // are not among the rows.
  std::size_t not_shown = 0;
};

// The text of a pause's mark row.
[[nodiscard]] std::string not_shown_text(std::size_t not_shown);

// The newest `capacity` items, oldest first; storage grows up to the capacity, then is reused.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
  // i = 0 is the oldest item.
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) % slots_.size()]; }
  [[nodiscard]] const T& back() const noexcept { return (*this)[size() - 1]; }
  // Drops the oldest item when full.
  void push(T item) {
    if (slots_.size() < capacity_) {
      slots_.push_back(std::move(item));
      return;
    }
    slots_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }
  void clear() noexcept {
    slots_.clear();
    head_ = 0;
  }

 private:
  std::size_t capacity_;
  std::vector<T> slots_;
  std::size_t head_ = 0;  // index of the oldest item once the ring is full
};

// The rows of the table.
struct EntryRing : Ring<SnifferEntry> {
  EntryRing() : Ring<SnifferEntry>(sniffer_capacity) {}
};

// A frame as taken, before decoding: what a new filter chooses the rows from.
struct TakenFrame {
  drivers::CanFrame frame;
  std::chrono::sys_time<std::chrono::milliseconds> utc;
  bool sent = false;
  std::size_t not_shown = 0;  // a pause's mark, as in `SnifferEntry`
};

// What the sniffer page learns from every frame taken, paused or filtered out or not: live
// figures, the nodes and the SDO transfers.
struct TrafficAnalysis {
  static constexpr std::size_t kept_transfers = 10000;
  using Clock = can_trace::TrafficMeter::Clock;

  TrafficAnalysis(std::uint32_t bits_per_second, Clock::time_point start)
      : meter(bits_per_second, start), history({}, start), window_start_(start) {}
  void add(const drivers::CanFrame& frame, const std::optional<canopen::CanOpenMessage>& message, bool sent,
           can_trace::TraceTime when);
  // Ends the meter's window when it is due (`TrafficMeter::update`) and adds its figures to the
  // history: "bus/load" (percent of the bit rate), "bus/frames" (frames per second, both
  // directions) and "node/N" (the frames per second from and to node N), at the window's end.
  // True when a window ended.
  bool update(Clock::time_point now);

  can_trace::TrafficMeter meter;
  can_trace::NetworkView network;
  can_trace::SdoTransferTracker transfers{can_trace::SdoTransferTracker::default_timeout, kept_transfers};
  common::History history;

 private:
  Clock::time_point window_start_;
  std::map<std::uint8_t, std::uint64_t> node_frames_;  // each node's count at the window's start
};

class SnifferState {
 public:
  explicit SnifferState(std::shared_ptr<canopen_client::Bus> bus);

  // Takes every frame that was waiting in the two listeners when the call began, one sent then one
  // received per pass, but decodes and keeps only the ones that end up among the newest
  // `sniffer_capacity` that pass the filter (none while paused). Frames arriving during the call
  // wait for the next one, so a draw never chases a flooding bus. Every frame taken goes to the
  // analysis, if there is one. Gives the number of frames taken.
  std::size_t collect();

  // Paused, the rows stand still; frames are still taken, counted and analysed. Resumed after
  // frames came, a mark row with their count stands where they would have been (every filter
  // keeps it).
  void set_paused(bool paused);
  [[nodiscard]] bool paused() const noexcept { return paused_; }
  // The rows become the newest `sniffer_capacity` of the frames taken so far (while not paused,
  // within the last `history_capacity`) that pass; frames taken from now on are kept only when
  // they pass.
  void set_filter(const can_trace::TraceFilter& filter);
  [[nodiscard]] const can_trace::TraceFilter& filter() const noexcept { return filter_; }
  // From now on every frame taken is analysed (none before: the diagnostic tool's table has none).
  void enable_analysis(std::uint32_t bits_per_second);
  [[nodiscard]] TrafficAnalysis* analysis() noexcept { return analysis_.get(); }
  [[nodiscard]] const TrafficAnalysis* analysis() const noexcept { return analysis_.get(); }
  // Collects, then draws the table in a scroll area filling the space left in the window.
  void show();
  // Draws the table of the rows kept, without collecting.
  void draw_table() const { draw(); }
  [[nodiscard]] const std::shared_ptr<canopen_client::Bus>& bus() const noexcept { return bus_; }

  [[nodiscard]] const EntryRing& entries() const noexcept { return entries_; }
  // Frames waiting in the two listeners now (a snapshot).
  [[nodiscard]] std::size_t waiting() const;

 private:
  void draw() const;

  std::shared_ptr<canopen_client::Bus> bus_;
  canopen_client::Listener received_;
  canopen_client::Listener sent_;
  EntryRing entries_;
  Ring<TakenFrame> history_{history_capacity};
  // The analysis takes the traffic in bus order with its direction, from a listener of its own:
  // the table's two listeners are taken in turns, which can put an answer after the next request.
  std::optional<canopen_client::TrafficListener> traffic_;
  bool paused_ = false;
  std::size_t taken_while_paused_ = 0;
  can_trace::TraceFilter filter_;
  std::unique_ptr<TrafficAnalysis> analysis_;
};

// The identifier field: hexadecimal always, with or without "0x": "" (every identifier), "580",
// "0x580", "580-5FF" or "0x580-0x5FF". The error says what is expected.
[[nodiscard]] tl::expected<std::optional<can_trace::IdRange>, std::string> parse_id_field(std::string_view text);
// The node field: "" (every node), 1..127 in decimal or with "0x".
[[nodiscard]] tl::expected<std::optional<std::uint8_t>, std::string> parse_node_field(std::string_view text);

// The filter as the toolbar edits it: a node field, an identifier range field and a box per kind.
// Each field applies on its own: an invalid one is marked and leaves its part of the filter in
// force as it was, while the other fields' changes apply.
struct FilterFields {
  std::string node;  // "" (every node), "5" or "0x05"
  std::string ids;   // "" (every identifier), "580", "0x580" or "580-5FF"
  std::array<bool, can_trace::message_kinds.size()> kinds{true, true, true, true, true, true, true, true, true};

  struct Applied {
    can_trace::TraceFilter filter;
    std::optional<std::string> node_error;
    std::optional<std::string> ids_error;
  };
  // `in_force` with every valid field's value.
  [[nodiscard]] Applied apply(can_trace::TraceFilter in_force) const;
};

// The page behind "CANOpen sniffer": a toolbar above the table of the live bus or of a trace
// opened from a file, and beside the table the network and SDO views.
class SnifferPage final : public Page {
 public:
  static constexpr std::uint32_t default_bit_rate = 250000;

  explicit SnifferPage(std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog = nullptr);
  Navigation show(UiContext& context) override;
  [[nodiscard]] SnifferState& sniffer() noexcept { return sniffer_; }

  // What the toolbar's buttons do.
  void start_recording(const std::filesystem::path& path);
  void stop_recording() { recorder_.reset(); }
  // The file the "Record" button writes.
  void set_record_path(const std::filesystem::path& path) { record_path_ = path.string(); }
  [[nodiscard]] const can_trace::TraceRecorder* recorder() const noexcept { return recorder_.get(); }
  void open_trace(const std::filesystem::path& path);
  void close_trace();
  // A trace being read, and the trace shown once it has been read.
  [[nodiscard]] bool trace_loading() const noexcept { return loader_ != nullptr; }
  [[nodiscard]] const can_trace::AnalysedTrace* trace() const noexcept { return trace_.get(); }
  // The rows of the trace that pass the filter (indices into its records).
  [[nodiscard]] const std::vector<std::uint32_t>& trace_rows() const noexcept { return trace_rows_; }
  [[nodiscard]] FilterFields& filter_fields() noexcept { return fields_; }

 private:
  void poll();
  void apply_filter();
  void draw_toolbar();
  void draw_filter();
  void draw_trace_table() const;
  void draw_network();
  void draw_transfers() const;

  std::shared_ptr<FileDialog> dialog_;
  std::optional<FilePick> pick_;
  SnifferState sniffer_;
  FilterFields fields_;
  std::optional<std::string> node_error_;
  std::optional<std::string> ids_error_;
  int bit_rate_index_ = 5;
  std::string record_path_;
  std::unique_ptr<can_trace::TraceRecorder> recorder_;
  std::optional<std::string> record_error_;
  std::unique_ptr<can_trace::AnalysisLoader> loader_;
  std::unique_ptr<can_trace::AnalysedTrace> trace_;
  std::filesystem::path trace_path_;
  std::vector<std::uint32_t> trace_rows_;
  std::optional<std::string> trace_error_;
  device_page::TrendsPanel trends_;  // the live bus's load and rates on the Network tab
  bool trends_started_ = false;
};

[[nodiscard]] std::unique_ptr<Page> make_sniffer_page(std::shared_ptr<canopen_client::Bus> bus,
                                                      std::shared_ptr<FileDialog> dialog = nullptr);

}  // namespace peltagui::tools::can
