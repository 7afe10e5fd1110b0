#pragma once

// The EDS reader's table page: one row per entry of the loaded EDS, read and written over SDO by
// a worker thread that the page owns.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/error.hpp"
#include "canopen_client/node.hpp"
#include "common/channel.hpp"
#include "eds/eds.hpp"
#include "main/page.hpp"
#include "tools/can/eds_convert.hpp"

namespace peltagui::tools::can {

inline constexpr const char* log_target_eds_reader = "peltagui::tools::can::eds_reader";
// Time-out of every transfer of the worker.
inline constexpr std::chrono::milliseconds eds_sdo_timeout{1000};

struct EdsRow {
  std::optional<std::string> error_text;  // shown in yellow after the buttons
  std::string value_text;                 // what the row shows, and what a write sends
  std::string name;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  eds::DataType data_type = eds::DataType::Boolean;
  eds::AccessType access = eds::AccessType::ReadOnly;
};

struct EdsObjectRows {
  std::string name;
  std::map<std::uint8_t, EdsRow> entries;
};

using EdsRows = std::map<std::uint16_t, EdsObjectRows>;

// The mandatory, then optional, then manufacturer objects; an index listed again replaces the
// object it had (later lists win). Every entry gets a row with empty texts.
[[nodiscard]] EdsRows build_rows(const eds::EdsFile& file);

struct EdsRequest {
  struct Read {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Write {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Bytes bytes;
    friend bool operator==(const Write&, const Write&) = default;
  };
  std::variant<Read, Write> value;
  friend bool operator==(const EdsRequest&, const EdsRequest&) = default;
};

struct EdsResult {
  struct Written {};
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  // The bytes read, Written for a write that succeeded, or the transfer's error.
  std::variant<Bytes, Written, canopen_client::ClientError> outcome;
};

// The worker: subscribes one listener for its whole life, then carries out the requests one after
// the other with `timeout` each and answers every one on `results`. It ends when every sender of
// `requests` is gone or a stop is requested; a transfer under way is finished first.
void run_eds_worker(std::stop_token stop, std::shared_ptr<canopen_client::Node> node,
                    common::Receiver<EdsRequest> requests, common::Sender<EdsResult> results,
                    std::chrono::milliseconds timeout = eds_sdo_timeout);

class EdsReaderPage final : public Page {
 public:
  // A page talking to the given ends of the two channels; `worker` (if any) is stopped and joined
  // when the page is destroyed.
  EdsReaderPage(EdsRows rows, common::Sender<EdsRequest> requests, common::Receiver<EdsResult> results,
                std::jthread worker = {});
  // Creates the channels and starts the worker for `node`.
  [[nodiscard]] static std::unique_ptr<EdsReaderPage> start(EdsRows rows, std::shared_ptr<canopen_client::Node> node,
                                                            std::chrono::milliseconds timeout = eds_sdo_timeout);
  // Closes the request channel and stops the worker: the window waits at most for the transfer
  // under way (one time-out), never for the requests still queued.
  ~EdsReaderPage() override;
  EdsReaderPage(const EdsReaderPage&) = delete;
  EdsReaderPage& operator=(const EdsReaderPage&) = delete;

  Navigation show(UiContext& context) override;

  // Takes every waiting result, in arrival order, into the rows (what show does first).
  void apply_results();
  // The reads of "Read all": every entry that is not write-only, in index and subindex order.
  [[nodiscard]] std::vector<EdsRequest> read_all_requests() const;
  // What a row's "Write" does: the bytes of its text, or the failure text set on the row.
  std::optional<EdsRequest> write_request(EdsRow& row) const;
  // Sends the requests in order; a failed send is logged and the request dropped.
  void send(std::vector<EdsRequest> requests);

  [[nodiscard]] const EdsRows& rows() const noexcept { return rows_; }
  [[nodiscard]] EdsRow* row(std::uint16_t index, std::uint8_t subindex);

 private:
  void apply(EdsResult result);
  void draw_row(EdsRow& row, std::vector<EdsRequest>& queued);

  EdsRows rows_;
  std::optional<common::Sender<EdsRequest>> requests_;
  common::Receiver<EdsResult> results_;
  std::jthread worker_;
};

}  // namespace peltagui::tools::can
