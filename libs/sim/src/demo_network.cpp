/*
 * Builds a ready-made CANopen network for demonstration: several simulated nodes on one virtual
 * bus and a manager thread that starts them and then sends SYNC. Callers get it as a CAN driver,
 * either attached directly to the bus or going through a simulated USB-CAN adapter and its serial
 * port. In both cases the driver keeps the network alive, so nodes and manager run as long as it
 * is held. Parts are built from the bus upwards and taken down in the reverse order.
 */
#include "sim/demo_network.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "canopen/message.hpp"
#include "common/stop.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Gives a node a varied set of entries: constant, read-only, writable and write-only ones,
// fixed-size numbers and texts. The start time is shared by the nodes, so their uptimes agree.
void add_generic_objects(CanOpenNode& node, std::uint8_t id, Clock::time_point start) {
  auto& od = node.dictionary();
  od.add(0x1008, 0, DataType::VisibleString, Access::Const, text_bytes("PeltaGUI demo node"));
  od.add(0x1009, 0, DataType::VisibleString, Access::Const, text_bytes("HW-1.2"));
  od.add(0x100A, 0, DataType::VisibleString, Access::Const, text_bytes("FW-0.3.2"));
  // Uptime in milliseconds, counted from when the network started.
  od.add(0x2000, 0, DataType::U32, Access::ReadOnly, {},
         {.on_read = [start]() -> tl::expected<Bytes, canopen::AbortCode> {
           // Worked out on each read. The cast keeps the low 32 bits, so the count starts again
           // from 0 after about 49.7 days.
           const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
           return le_bytes(static_cast<std::uint32_t>(ms));
         }});
  // Differs from node to node: id 5 starts with 220. The sum is an int, hence the cast back to 16
  // bits.
  od.add(0x2001, 0, DataType::I16, Access::ReadWrite, le_bytes<std::int16_t>(static_cast<std::int16_t>(215 + id)));
  od.add(0x2002, 0, DataType::F32, Access::ReadWrite, le_bytes(48.5f));
  od.add(0x2003, 0, DataType::Boolean, Access::ReadWrite, le_bytes<std::uint8_t>(1));
  // At 14 characters this does not fit an expedited answer, so reading it takes two segments of 7
  // bytes.
  od.add(0x2004, 0, DataType::VisibleString, Access::ReadWrite, text_bytes("Rack A, slot 3"));
  // Eight bytes, so this number goes segmented as well, unlike the shorter ones around it.
  od.add(0x2005, 0, DataType::U64, Access::ReadWrite, le_bytes<std::uint64_t>(0x0123456789ABCDEFULL));
  // Has no starting value, as it cannot be read back over SDO.
  od.add(0x2006, 0, DataType::U8, Access::WriteOnly);
  // A small record: number of entries, then three measures.
  od.add(0x6000, 0, DataType::U8, Access::Const, le_bytes<std::uint8_t>(3));
  od.add(0x6000, 1, DataType::U16, Access::ReadOnly, le_bytes<std::uint16_t>(2300));
  od.add(0x6000, 2, DataType::U16, Access::ReadOnly, le_bytes<std::uint16_t>(2310));
  od.add(0x6000, 3, DataType::U16, Access::ReadOnly, le_bytes<std::uint16_t>(2295));
  // Transmit PDO 1: a counter and the uptime's low bytes.
  auto counter = std::make_shared<std::atomic<std::uint8_t>>(0);
  // The node copies this function for each call, so a counter held by value would start again
  // every time. The shared pointer lets all copies count on the same one.
  node.add_periodic_pdo(1, std::chrono::milliseconds(500), [start, counter] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // fetch_add gives the value before the increase, so the first PDO carries 0; after 255 it
    // returns to 0.
    Bytes payload{counter->fetch_add(1)};
    // Only the low 16 bits are sent: an uptime of 70000 ms appears as 4464, in the bytes 70 11.
    // The payload is 3 bytes in all.
    const auto uptime = le_bytes(static_cast<std::uint16_t>(ms));
    payload.insert(payload.end(), uptime.begin(), uptime.end());
    return payload;
  });
}

// The tool's driver over the simulated USB-CAN adapter. Members go in reverse order: the driver
// closes the port, then the adapter stops, then the network.
class DemoUsbCanDriver final : public drivers::CanDriver {
 public:
  // Takes over all three parts. Each needs the one before it: the adapter is attached to the
  // network's bus, and the driver talks to the adapter's port.
  DemoUsbCanDriver(std::shared_ptr<DemoNetwork> network, std::unique_ptr<SlcanAdapterSim> adapter,
                   std::unique_ptr<drivers::UsbCanDriver> driver)
      : network_(std::move(network)), adapter_(std::move(adapter)), driver_(std::move(driver)) {}
  tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override {
    // This and the receive methods pass straight through, so frames take the whole way over the
    // serial protocol.
    return driver_->send(frame);
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override {
    return driver_->receive();
  }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive_until(
      std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    return driver_->receive_until(deadline, std::move(stop));
  }

 private:
  std::shared_ptr<DemoNetwork> network_;
  std::unique_ptr<SlcanAdapterSim> adapter_;
  std::unique_ptr<drivers::UsbCanDriver> driver_;
};

}  // namespace

// The manager's thread starts last, when all nodes are on the bus. It sends the start command
// once, and a node attached later would miss it.
DemoNetwork::DemoNetwork(std::optional<std::uint32_t> bits_per_second)
    : bus_(std::make_shared<VirtualBus>(bits_per_second)), manager_port_(bus_->attach()) {
  const auto start = Clock::now();
  // Goes up by one per node, so the identities differ and LSS can select a single node by its
  // serial number.
  std::uint32_t serial = 1001;
  for (const std::uint8_t id : generic_node_ids) {
    auto node = std::make_unique<CanOpenNode>(
        bus_, NodeConfig{.node_id = id,
                         .identity = {0x000004A2, 0x00450001, 0x00030002, serial++},
                         .heartbeat_ms = 1000,
                         .device_type = 0x00000191});
    add_generic_objects(*node, id, start);
    nodes_.push_back(std::move(node));
  }
  manager_ = std::jthread([this](std::stop_token stop) { run_manager(stop); });
}

// The manager stops first, so nothing is sent to nodes that are being destroyed. Clearing the
// nodes then ends their threads.
DemoNetwork::~DemoNetwork() {
  common::request_stop(manager_);
  if (manager_.joinable()) manager_.join();
  nodes_.clear();
}

// Plays the network manager: starts every node, then sends SYNC once a second.
void DemoNetwork::run_manager(std::stop_token stop) {
  manager_port_->set_on_frame([](const drivers::CanFrame&) {});  // it only talks
  // Node id 0 addresses all nodes. This is sent only once, so a node that is reset later stays
  // pre-operational until someone else starts it.
  manager_port_->send(canopen::encode(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 0)).value());
  std::uint8_t counter = 1;
  // Sleeps before each SYNC, so the first comes one period after the start command. A stop cuts
  // the sleep short and ends the loop.
  while (common::sleep_for(sync_period, stop)) {
    manager_port_->send(canopen::encode(canopen::CanOpenMessage::sync(counter)).value());
    // The SYNC counter runs from 1 to 240 and then begins again at 1; 0 is never sent.
    counter = static_cast<std::uint8_t>(counter == 240 ? 1 : counter + 1);
  }
}

std::shared_ptr<drivers::CanDriver> open_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  // The tool's driver is a port on the demo bus that owns the network it belongs to.
  auto network = std::make_shared<DemoNetwork>(bits_per_second);
  // Fetched first, because the next line gives the network away.
  auto bus = network->bus();
  return std::make_shared<VirtualBusDriver>(bus, std::move(network));
}

// Needs the steps in this order: the adapter must be running to have a port name, and is put on
// the bus before the driver opens that port. If a step fails, the parts built so far are torn down
// on return.
tl::expected<std::shared_ptr<drivers::CanDriver>, can_usb::CanUsbError> open_demo_usb_can_driver(
    std::uint8_t setup_digit, can_usb::AdapterSettings settings) {
  auto network = std::make_shared<DemoNetwork>();
  auto adapter = SlcanAdapterSim::start();
  if (!adapter) {
    // The adapter's start error is reported as a serial I/O error, so callers handle one error
    // type for both failures.
    return tl::unexpected(can_usb::CanUsbError{can_usb::CanUsbError::Serial{
        {can_usb::SerialErrorKind::Io, adapter.error().message()}}});
  }
  (*adapter)->attach(network->bus());
  // Opens the simulated port by name through the same driver class that serves a real adapter.
  auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), setup_digit, settings);
  if (!driver) return tl::unexpected(std::move(driver.error()));
  return std::make_shared<DemoUsbCanDriver>(std::move(network), std::move(*adapter), std::move(*driver));
}

}  // namespace sim
