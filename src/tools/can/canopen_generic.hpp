#pragma once

// The diagnostic tool: reads one object of any node by SDO on the page's worker and shows the
// bytes (or the error) above a bus-traffic table of its own.
//
//   auto page = make_diag_tool_page(bus);   // node, index and subindex typed in hexadecimal

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/convert.hpp"
#include "main/page.hpp"
#include "main/page_worker.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace peltagui::tools::can {

inline constexpr const char* log_target_diag_tool = "peltagui::tools::can::canopen_generic";

// Hexadecimal without prefix: digits 0-9, a-f, A-F after at most one leading '+'. Empty texts,
// anything else and values too large for the type give nothing.
[[nodiscard]] std::optional<std::uint8_t> parse_hex_u8(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::uint16_t> parse_hex_u16(std::string_view text) noexcept;

// Longest time-out a read is given. Larger values of the field (it goes up to the largest u64)
// are read as this: a deadline further out would not fit the clock (about 292 years from boot).
inline constexpr std::chrono::milliseconds max_read_timeout = std::chrono::hours(24 * 365 * 100);
[[nodiscard]] std::chrono::milliseconds read_timeout(std::uint64_t milliseconds) noexcept;

struct ReadRequest {
  std::uint8_t node_id = 0;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::chrono::milliseconds timeout{200};
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// The three fields and the time-out as a request; nothing when a field does not parse.
[[nodiscard]] std::optional<ReadRequest> parse_read_request(std::string_view node, std::string_view index,
                                                            std::string_view subindex, std::uint64_t timeout_ms);
// Why the fields do not make a request: the first field that does not parse.
[[nodiscard]] std::string read_fields_problem(std::string_view node, std::string_view index,
                                              std::string_view subindex);

// The bytes read, or the error in words (`canopen_client::plain_text`).
using ReadOutcome = tl::expected<canopen_client::Bytes, std::string>;
// Runs on the page's worker thread; hands `control` to its transfer.
using ReadJob = std::function<ReadOutcome(const ReadRequest&, const canopen_client::TransferControl&)>;

// One SDO upload: a node with the given id and time-out on `bus`, a listener of its own, `read`.
// A stop requested through `control` ends it with `Cancelled`.
[[nodiscard]] ReadOutcome read_object(const std::shared_ptr<canopen_client::Bus>& bus, const ReadRequest& request,
                                      const canopen_client::TransferControl& control = {});

// "[2A, 0, 10, 0]": upper-case hexadecimal, no padding.
[[nodiscard]] std::string bytes_text(std::span<const std::uint8_t> bytes);

// One read at a time on the page's worker; the GUI thread polls it and never waits. Destroying it
// stops a read under way (see PageWorker).
class ReadWorker {
 public:
  struct Idle {};
  struct Running {
    ReadRequest request;
  };
  struct Done {
    canopen_client::Bytes bytes;
  };
  struct Failed {
    std::string text;
  };
  using Status = std::variant<Idle, Running, Done, Failed>;

  explicit ReadWorker(ReadJob job);

  // Starts a read unless one is running; true when it started.
  bool start(const ReadRequest& request);
  // A read refused before it started (a node id out of range): shown as a failure, unless a
  // read is running.
  void refuse(std::string text);
  // Takes the outcome of the running read once it is there. Never blocks on the bus.
  void poll();
  // Ends the running read at once (its outcome is "Cancelled").
  void cancel() { worker_.cancel(); }
  // Forgets the result shown (a field changed); a running read goes on.
  void clear() {
    if (!running()) status_ = Idle{};
  }

  [[nodiscard]] const Status& status() const noexcept { return status_; }
  [[nodiscard]] bool running() const noexcept { return std::holds_alternative<Running>(status_); }
  // What the result label shows: the bytes, the error in words, or nothing.
  [[nodiscard]] std::string result_text() const;
  [[nodiscard]] bool failed() const noexcept { return std::holds_alternative<Failed>(status_); }

 private:
  Status status_ = Idle{};
  PageWorker<ReadRequest, ReadOutcome> worker_;
};

// The page behind "CANOpen Diag Tool".
class DiagToolPage final : public Page {
 public:
  explicit DiagToolPage(std::shared_ptr<canopen_client::Bus> bus);
  // With another read job (tests of the worker's failure paths).
  DiagToolPage(std::shared_ptr<canopen_client::Bus> bus, ReadJob job);

  Navigation show(UiContext& context) override;

  // What "Leer" does: parse the fields and start a read; false when nothing started. Fields that
  // do not parse, or a node id outside 1..127, are refused with their message and send nothing.
  bool read();

  std::string node_text;
  std::string index_text;
  std::string subindex_text;
  std::uint64_t timeout_ms = 200;

  [[nodiscard]] ReadWorker& worker() noexcept { return worker_; }
  [[nodiscard]] SnifferState& sniffer() noexcept { return sniffer_; }

 private:
  std::shared_ptr<canopen_client::Bus> bus_;
  SnifferState sniffer_;
  ReadWorker worker_;  // last: a running read is stopped before the sniffer and the bus go
};

[[nodiscard]] std::unique_ptr<Page> make_diag_tool_page(std::shared_ptr<canopen_client::Bus> bus);

}  // namespace peltagui::tools::can
