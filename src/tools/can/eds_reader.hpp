#pragma once

// The EDS reader's table page: one row per entry of the loaded EDS, read and written over SDO by
// the page's worker.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/error.hpp"
#include "canopen_client/node.hpp"
#include "common/channel.hpp"
#include "eds/eds.hpp"
#include "main/page.hpp"
#include "main/page_worker.hpp"
#include "tools/can/eds_convert.hpp"

namespace peltagui::tools::can {

inline constexpr const char* log_target_eds_reader = "peltagui::tools::can::eds_reader";
// Time-out of every transfer of the worker.
inline constexpr std::chrono::milliseconds eds_sdo_timeout{1000};

struct EdsRow {
  std::optional<std::string> error_text;  // shown in yellow after the buttons, in words (`canopen_client::plain_text`)
  std::string value_text;                 // what the row shows, and what a write sends
  std::string name;
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  eds::DataType data_type = eds::DataType::Boolean;
  eds::AccessType access = eds::AccessType::ReadOnly;
  // What a tolerant reading accepted for this entry (the findings' texts); empty for a file that
  // meets the loading rules. The row is marked and shows them when hovered.
  std::vector<std::string> tolerances;
  // Requests of this row sent and not answered yet, in the order sent (the worker answers in that
  // order): the row shows "Reading ..." or "Writing ..." while there are any.
  enum class Pending : std::uint8_t { Read, Write };
  std::deque<Pending> pending;
  // A transfer that succeeded says so ("Read", "Written") for a moment after its answer.
  std::optional<std::string> success_text;
  std::chrono::steady_clock::time_point success_until{};
};

// How long "Read" or "Written" stays beside a row.
inline constexpr std::chrono::seconds success_shown_for{3};

struct EdsObjectRows {
  std::string name;
  std::map<std::uint8_t, EdsRow> entries;
};

using EdsRows = std::map<std::uint16_t, EdsObjectRows>;

// The mandatory, then optional, then manufacturer objects; an index listed again replaces the
// object it had (later lists win). Every entry gets a row with empty texts, and the texts of the
// findings that touch it.
[[nodiscard]] EdsRows build_rows(const eds::EdsFile& file, const std::vector<eds::Finding>& findings = {});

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

using EdsWorker = PageWorker<EdsRequest, EdsResult>;

// The job of the reader's worker: the transfers to one node over one listener kept for the
// worker's whole life (it takes only that node's SDO answers, so an idle page does not collect
// the bus's traffic). Each request gets `timeout`; answers left over from an earlier transfer
// are dropped first.
class EdsTransfers {
 public:
  EdsTransfers(std::shared_ptr<canopen_client::Node> node, std::chrono::milliseconds timeout = eds_sdo_timeout);
  EdsResult operator()(const EdsRequest& request, const canopen_client::TransferControl& control);

 private:
  std::shared_ptr<canopen_client::Node> node_;
  canopen_client::Listener listener_;
  std::chrono::milliseconds timeout_;
};

class EdsReaderPage final : public Page {
 public:
  // A page with its worker; the worker is stopped when the page goes (queued requests are
  // dropped, the transfer under way ends at once).
  // `findings`: what the tolerant reading of the file accepted, listed above the table.
  EdsReaderPage(EdsRows rows, std::unique_ptr<EdsWorker> worker, std::vector<eds::Finding> findings = {});
  // Starts the worker of the transfers to `node`.
  [[nodiscard]] static std::unique_ptr<EdsReaderPage> start(EdsRows rows, std::shared_ptr<canopen_client::Node> node,
                                                            std::chrono::milliseconds timeout = eds_sdo_timeout,
                                                            std::vector<eds::Finding> findings = {});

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
  [[nodiscard]] const std::vector<eds::Finding>& findings() const noexcept { return findings_; }
  // How far the requests sent so far have got (what the progress bar shows).
  [[nodiscard]] WorkerProgress progress() const { return worker_->progress(); }
  [[nodiscard]] bool busy() const noexcept { return worker_->busy(); }
  // What "Cancel" does: the transfer under way and the queued ones end at once ("Cancelled").
  void cancel() { worker_->cancel(); }
  [[nodiscard]] EdsRow* row(std::uint16_t index, std::uint8_t subindex);

 private:
  void apply(EdsResult result);
  void draw_row(EdsRow& row, std::vector<EdsRequest>& queued);
  void draw_progress();
  void draw_findings() const;

  EdsRows rows_;
  std::vector<eds::Finding> findings_;
  std::unique_ptr<EdsWorker> worker_;  // stopped before the rows go
};

}  // namespace peltagui::tools::can
