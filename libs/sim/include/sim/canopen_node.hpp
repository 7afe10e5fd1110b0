#pragma once

// A simulated CANopen node on a virtual bus: object dictionary with an SDO server (expedited and
// segmented upload and download, toggle checks, abort codes), LSS slave, NMT state machine with
// heartbeat producer, PDO sending, and fault injection for the client's error paths.
//
//   auto bus = std::make_shared<sim::VirtualBus>();
//   sim::CanOpenNode node(bus, {.node_id = 5, .identity = {1, 2, 3, 4}});
//   node.dictionary().add(0x2000, 1, sim::DataType::U32, sim::Access::ReadWrite);
//
// Device models extend a node through its dictionary (entries with read/write hooks, see
// object_dictionary.hpp) and through `set_message_hook` for the messages the node does not serve
// itself (receive PDOs, SYNC, TIME, EMCY of others). The node runs on a thread of its own that the
// destructor stops and joins.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "canopen/message.hpp"
#include "common/stop.hpp"
#include "canopen/sdo.hpp"
#include "sim/object_dictionary.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

struct LssIdentity {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_code = 0;
  std::uint32_t revision_number = 0;
  std::uint32_t serial_number = 0;
};

struct NodeConfig {
  std::uint8_t node_id = 0xFF;  // 0xFF: not configured; such a node only speaks LSS
  LssIdentity identity{};       // also the identity object 0x1018
  std::uint16_t heartbeat_ms = 0;  // initial producer time (object 0x1017); 0: no heartbeat
  std::uint32_t device_type = 0;   // object 0x1000
  // Takes only what a node of a crowded bus needs (NMT, SYNC, TIME, LSS and the frames with its
  // own node id), as a CAN controller's acceptance filter does; the message hook then sees no
  // other node's messages. Spares a busy simulated rack one wake-up per node and frame.
  bool own_frames_only = false;
  // Adds the device's own objects before the node boots, so that nobody who hears its boot-up
  // asks for an object that is not there yet.
  std::function<void(ObjectDictionary&)> objects;
};

class CanOpenNode {
 public:
  using Clock = std::chrono::steady_clock;

  // Attaches to the bus, adds the communication objects (0x1000, 0x1017, 0x1018) and boots:
  // a configured node sends its boot-up message and enters pre-operational.
  CanOpenNode(std::shared_ptr<VirtualBus> bus, NodeConfig config);
  ~CanOpenNode();
  CanOpenNode(const CanOpenNode&) = delete;
  CanOpenNode& operator=(const CanOpenNode&) = delete;

  [[nodiscard]] ObjectDictionary& dictionary() noexcept { return dictionary_; }
  [[nodiscard]] std::uint8_t node_id() const;
  [[nodiscard]] canopen::NmtState state() const;
  // True while LSS has the node in configuration state.
  [[nodiscard]] bool lss_configuration() const;

  // Sends transmit PDO `number` (1..4) now; only an operational node sends (false otherwise).
  bool send_pdo(unsigned number, std::span<const std::uint8_t> data);
  // While operational, sends transmit PDO `number` every `period` with the bytes `payload` gives.
  void add_periodic_pdo(unsigned number, std::chrono::milliseconds period, std::function<Bytes()> payload);
  void send_emcy(const canopen::Emcy& emcy);
  // Called on the node's thread with every decoded message the node does not serve itself.
  void set_message_hook(std::function<void(const canopen::CanOpenMessage&)> hook);

  // Fault injection. Each takes effect from the next SDO request the node receives.
  void drop_answers(std::size_t count);                   // leave that many SDO requests unanswered
  void drop_segment_answers(std::size_t count);           // the same for segment requests only
  void set_answer_delay(std::chrono::milliseconds delay);  // every SDO answer leaves this late
  void wrong_toggle_once();                               // next segment answer has the wrong toggle
  void announce_size_once(std::uint32_t size);            // next segmented upload announces this size
  void abort_next(canopen::AbortCode reason);             // next SDO request is answered by this abort
  void send_before_next_answer(drivers::CanFrame frame);  // put on the bus just before the next answer
  void set_silent(bool silent);                           // vanished: answers nothing, no heartbeat
  // Requests for objects of these indices go unanswered (a part of the device that hangs while
  // the rest, heartbeat included, goes on). Empty: all are answered.
  void ignore_indices(std::vector<std::uint16_t> indices);

  // Behaviour of other SDO servers.
  // Every segmented upload starts without telling its size (command byte 0x40), as some servers
  // answer reads of long strings; the last segment ends it.
  void set_upload_size_indicated(bool indicated);
  // A segmented transfer left without a request for this long is aborted with SDOTimeout, as by a
  // server with its own time-out. Nothing: transfers stay open (the default).
  void set_server_timeout(std::optional<std::chrono::milliseconds> timeout);

  // SDO requests received so far (dropped ones included), and the aborts among them.
  [[nodiscard]] std::uint64_t sdo_requests() const;
  [[nodiscard]] std::vector<canopen::SdoRequest::Abort> aborts_received() const;

 private:
  struct Upload {
    std::uint16_t index;
    std::uint8_t subindex;
    Bytes data;
    std::size_t offset = 0;
    bool toggle = false;
  };
  struct Download {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint32_t size;
    Bytes data;
    bool toggle = false;
  };
  struct PeriodicPdo {
    unsigned number;
    std::chrono::milliseconds period;
    std::function<Bytes()> payload;
    Clock::time_point due;
  };
  struct Faults {
    std::size_t drop = 0;
    std::size_t drop_segments = 0;
    std::chrono::milliseconds delay{0};
    bool wrong_toggle = false;
    std::optional<std::uint32_t> announced_size;
    std::optional<canopen::AbortCode> abort;
    std::vector<drivers::CanFrame> before_answer;
    bool silent = false;
    std::vector<std::uint16_t> ignored_indices;
    bool size_indicated = true;
    std::optional<std::chrono::milliseconds> server_timeout;
  };

  void run(std::stop_token stop);
  void handle(const drivers::CanFrame& frame, std::stop_token stop);
  void handle_nmt(const drivers::CanFrame& frame);
  void handle_lss(const canopen::LssRequest& request);
  void handle_sdo(const canopen::SdoRequest& request, std::stop_token stop);
  canopen::SdoResponse serve_sdo(const canopen::SdoRequest& request);
  void boot();
  void send(const canopen::CanOpenMessage& message);
  void send_heartbeat_if_due(Clock::time_point now);
  void abort_stale_transfer(Clock::time_point now);
  Clock::time_point next_wake(Clock::time_point now);

  std::shared_ptr<BusPort> port_;
  ObjectDictionary dictionary_;
  const LssIdentity identity_;

  mutable std::mutex mutex_;  // everything below up to the thread
  std::uint8_t node_id_;
  std::uint8_t pending_node_id_;
  canopen::NmtState state_ = canopen::NmtState::PreOperational;
  bool lss_configuration_ = false;
  unsigned lss_selective_step_ = 0;
  bool lss_remote_match_ = false;
  std::optional<Upload> upload_;
  std::optional<Download> download_;
  std::vector<PeriodicPdo> periodic_;
  std::function<void(const canopen::CanOpenMessage&)> message_hook_;
  Faults faults_;
  std::uint64_t sdo_requests_ = 0;
  std::vector<canopen::SdoRequest::Abort> aborts_received_;
  Clock::time_point last_sdo_request_{};
  Clock::time_point next_heartbeat_{};
  std::atomic<std::uint8_t> accepted_id_;  // node_id_, for the acceptance filter

  std::mutex sleep_mutex_;
  common::StopWait sleep_;
  std::jthread thread_;  // last member: stopped and joined first
};

}  // namespace sim
