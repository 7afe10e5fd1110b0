#pragma once

// SDO traffic grouped into transfers: one row per upload (read) or download (write) of one object,
// from its initiate request to its last answer, an abort, or a time-out. Transfers to different
// nodes may interleave; each node's server runs one transfer at a time.
//
//   can_trace::SdoTransferTracker sdo;
//   sdo.add(time, message);      // every decoded frame, in bus order
//   sdo.expire(now);             // ends transfers that have waited too long
//   for (const auto& t : sdo.transfers()) ...

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "can_trace/candump.hpp"
#include "canopen/message.hpp"
#include "canopen/sdo.hpp"

namespace can_trace {

enum class SdoDirection : std::uint8_t { Read, Write };

enum class SdoOutcome : std::uint8_t {
  InProgress,
  Done,
  Aborted,   // by the client or the server: `abort` holds the code
  TimedOut,  // no frame of the transfer for longer than the tracker's time-out
  Cut,       // a new transfer of the same node began before this one ended
};

struct SdoTransfer {
  std::uint8_t node = 0;
  SdoDirection direction = SdoDirection::Read;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  bool segmented = false;
  std::optional<std::uint32_t> announced_size;  // as the initiate told it, if it did
  std::vector<std::uint8_t> data;               // the bytes seen so far
  SdoOutcome outcome = SdoOutcome::InProgress;
  std::optional<canopen::AbortCode> abort;
  bool aborted_by_client = false;
  TraceTime start{};
  TraceTime last{};  // time of its latest frame (its end once it has ended)

  [[nodiscard]] std::chrono::microseconds duration() const noexcept { return last - start; }
};

// "Read", "Write"; "Done", "Aborted by client", "Aborted by server", "Timed out", "Cut", "In progress"
[[nodiscard]] std::string_view direction_text(SdoDirection direction) noexcept;
[[nodiscard]] std::string outcome_text(const SdoTransfer& transfer);

// The cells of a transfer's row, shared by the window's SDO view and `peltagui-cli decode --sdo`.
struct SdoRowText {
  std::string node;       // "5"
  std::string direction;  // "Read"
  std::string object;     // "0x1008:00"
  std::string size;       // "7" (the bytes seen; "7 of 20" while fewer than announced)
  std::string data;       // "50 53 55"
  std::string text;       // "PSU" when printable
  std::string result;     // "Done", "Aborted by server: ObjectNotExists (0x06020000): ..."
  std::string duration;   // "3.2 ms"
};
[[nodiscard]] SdoRowText row_text(const SdoTransfer& transfer);

class SdoTransferTracker {
 public:
  static constexpr std::chrono::microseconds default_timeout{std::chrono::seconds(1)};
  // `max_kept`: ended transfers kept, the oldest dropped first (0: all).
  explicit SdoTransferTracker(std::chrono::microseconds timeout = default_timeout, std::size_t max_kept = 0)
      : timeout_(timeout), max_kept_(max_kept) {}

  // Takes one decoded frame; anything but SDO of the default channel is ignored.
  void add(TraceTime time, const canopen::CanOpenMessage& message);
  // Ends every transfer whose latest frame is older than the time-out at `now`.
  void expire(TraceTime now);

  // Ended transfers, oldest first, then those under way by start time.
  [[nodiscard]] std::vector<const SdoTransfer*> transfers() const;
  [[nodiscard]] const std::deque<SdoTransfer>& ended() const noexcept { return ended_; }
  [[nodiscard]] std::size_t in_progress() const noexcept;

 private:
  struct Open {
    SdoTransfer transfer;
    bool last_segment_sent = false;  // a download's segment marked last has gone out
  };
  void request(TraceTime time, std::uint8_t node, const canopen::SdoRequest& request);
  void response(TraceTime time, std::uint8_t node, const canopen::SdoResponse& response);
  void begin(TraceTime time, std::uint8_t node, SdoDirection direction, std::uint16_t index, std::uint8_t subindex);
  void finish(std::uint8_t node, SdoOutcome outcome);
  void expire_node(std::uint8_t node, TraceTime now);

  std::chrono::microseconds timeout_;
  std::size_t max_kept_;
  std::array<std::optional<Open>, 128> open_{};
  std::deque<SdoTransfer> ended_;
};

}  // namespace can_trace
