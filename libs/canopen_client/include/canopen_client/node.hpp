#pragma once

// A client for one CANopen node on a bus: finds its node id (given, or by LSS) and runs SDO
// uploads and downloads (expedited and segmented) to it, one transfer at a time per handle.
//
//   auto node = canopen_client::Node::create(bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Inquire{}});
//   auto serial = (*node)->read_as<std::uint32_t>(0x1018, 4, (*node)->timeout());
//   (*node)->write(0x2000, 1, bytes, (*node)->timeout());
//
// Every transfer blocks the calling thread until it ends and holds the node's lock throughout, so
// threads sharing one handle never interleave their transfers. A transfer can be stopped and
// reports its progress (`TransferControl`). Whenever the client gives up on a transfer that the
// server still holds open (its answer is late, the caller stopped it, or the server broke the
// protocol), it first tells the server with an SDO abort, so the server neither waits for the rest
// nor answers late into the next transfer:
//   time-out            SDOTimeout (0x05040000)
//   stop by the caller  GeneralError (0x08000000)
//   toggle bit wrong    ToggleBit (0x05030000)
//   more data than announced  DataLengthMismatch (0x06070010)
// Node ids are 1..127; any other is refused with `InvalidNodeId` before anything is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <variant>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/convert.hpp"
#include "canopen_client/error.hpp"
#include "common/stop.hpp"

namespace canopen_client {

// How the node id is found.
struct NodeSelector {
  // Given; no bus traffic.
  struct Id {
    std::uint8_t node_id = 0;
  };
  // Asked by LSS of the one node on the bus that answers.
  struct Inquire {};
  // The node with this LSS identity is selected and then asked for its id.
  struct Identity {
    std::uint32_t vendor_id = 0;
    std::uint32_t product_code = 0;
    std::uint32_t revision_number = 0;
    std::uint32_t serial_number = 0;
  };
  std::variant<Id, Inquire, Identity> value;
};

// What a caller may ask of a running transfer: to stop it (it ends with `Cancelled` within a few
// milliseconds, the server is sent an abort) and to hear how far it got. A stop also ends the wait
// for the node's lock while another transfer holds it (nothing is sent then).
struct TransferControl {
  std::stop_token stop;
  // Bytes transferred so far and the total (0 while the total is not known: an upload whose server
  // does not tell its size). Called after each segment and once at the end of an expedited
  // transfer, on the transferring thread.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The lock of a node handle, held for one transfer. Unlike a mutex, waiting for it ends when the
// waiter's stop token is triggered.
class TransferLock {
 public:
  // False when `stop` was triggered before the lock was free.
  [[nodiscard]] bool lock(const std::stop_token& stop);
  void unlock();

 private:
  std::mutex mutex_;
  common::StopWait free_;
  bool held_ = false;
};

class Node {
 public:
  // With `Inquire` or `Identity` this runs the LSS exchange; each wait has the bus time-out as
  // its own deadline (`Timeout`), an id of 0xFF gives `NodeNotConfigured`, and the nodes are
  // switched back to waiting whenever the id was inquired. A given or inquired id outside 1..127
  // gives `InvalidNodeId`. `timeout` defaults to the bus's.
  [[nodiscard]] static tl::expected<std::shared_ptr<Node>, ClientError> create(
      std::shared_ptr<Bus> bus, const NodeSelector& selector, std::optional<std::chrono::milliseconds> timeout = {});

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  [[nodiscard]] std::uint8_t node_id() const noexcept { return node_id_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  // Public to users: device libraries send NMT commands and PDOs for their node through it.
  [[nodiscard]] const std::shared_ptr<Bus>& bus() const noexcept { return bus_; }

  // SDO upload over a listener of its own: the object's bytes. `SdoError` on an abort (or a
  // toggle / length fault), `SdoTimeout` when an answer is late, `Cancelled` when stopped. A
  // server that does not tell the size is read up to its last segment.
  tl::expected<Bytes, ClientError> read(std::uint16_t index, std::uint8_t subindex, std::chrono::milliseconds timeout,
                                        const TransferControl& control = {});
  // The same over a listener the caller subscribed beforehand and keeps between transfers; frames
  // queued in it since the last transfer are worked through first.
  tl::expected<Bytes, ClientError> read_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                           std::chrono::milliseconds timeout, const TransferControl& control = {});

  // SDO download: expedited for 1 to 4 bytes, segmented above; an empty value is a segmented
  // download of size 0 (an expedited one would store four bytes). A late answer gives `Timeout`;
  // 2^32 bytes or more give `Other("CANOpen does not support this size")`.
  tl::expected<void, ClientError> write(std::uint16_t index, std::uint8_t subindex, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds timeout, const TransferControl& control = {});
  tl::expected<void, ClientError> write_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                           std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                           const TransferControl& control = {});

  // A read converted to T (see convert.hpp for the rules and messages).
  template <SdoConvertible T>
  tl::expected<T, ClientError> read_as(std::uint16_t index, std::uint8_t subindex, std::chrono::milliseconds timeout,
                                       const TransferControl& control = {}) {
    return read(index, subindex, timeout, control).and_then([](Bytes bytes) { return from_sdo_bytes<T>(std::move(bytes)); });
  }

 private:
  Node(std::shared_ptr<Bus> bus, std::uint8_t node_id, std::chrono::milliseconds timeout);

  // The transfers proper; the node's lock is held by the caller.
  tl::expected<Bytes, ClientError> upload(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                          std::chrono::milliseconds timeout, const TransferControl& control);
  tl::expected<void, ClientError> download(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                           std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                           const TransferControl& control);

  std::chrono::milliseconds timeout_;
  std::shared_ptr<Bus> bus_;
  TransferLock lock_;  // held for the whole of one transfer
  std::uint8_t node_id_;
};

}  // namespace canopen_client
