#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "canopen_client/node.hpp"
#include "connection/connection.hpp"
#include "sim/canlib_standin.hpp"
#include "sim/demo_network.hpp"
#include "sim/pty.hpp"
#include "sim/slcan_adapter_sim.hpp"

using namespace std::chrono_literals;
using connection::InterfaceEntry;

namespace {

// A success gives "a bus", so a comparison with an expected error fails with a readable message
// instead of reading an error that is not there.
std::string error_text(const connection::BusResult& result) {
  return result ? std::string("a bus") : fmt::format("{}", result.error());
}

TEST(Adapters, ParseCommandLineNames) {
  struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<InterfaceEntry> expected;
  };
  // The simulated names are spelled out rather than taken from the constants, so renaming a
  // constant fails here.
  const Case cases[] = {
      {"usb:/dev/ttyACM0", InterfaceEntry{InterfaceEntry::Usb{"/dev/ttyACM0", "/dev/ttyACM0"}}},
      {"usb:COM5", InterfaceEntry{InterfaceEntry::Usb{"COM5", "COM5"}}},
      {"kvaser:0", InterfaceEntry{InterfaceEntry::Kvaser{0, ""}}},
      {"kvaser:12", InterfaceEntry{InterfaceEntry::Kvaser{12, ""}}},
      {"sim", InterfaceEntry{InterfaceEntry::Simulated{"bus"}}},
      {"sim:usb", InterfaceEntry{InterfaceEntry::Simulated{"USB-CAN adapter"}}},
      {"sim:module", InterfaceEntry{InterfaceEntry::Simulated{"module"}}},
      {"sim:rack", InterfaceEntry{InterfaceEntry::Simulated{"rack"}}},
      {"sim:tellurix", InterfaceEntry{InterfaceEntry::Simulated{"TelluRix device"}}},
      {"sim:other", std::nullopt},
      {"usb:", std::nullopt},
      {"kvaser:", std::nullopt},
      {"kvaser:-1", std::nullopt},
      {"kvaser:1x", std::nullopt},
      {"serial:/dev/ttyS0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = connection::parse_adapter(c.text);
    if (c.expected) {
      // Stops the test at a failure, since the next line dereferences the result; the streamed
      // text tells which row it was.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

// The example description starts with the port, so a list label that added the port name as well
// would show COM5 twice.
TEST(Adapters, ListAndShortLabels) {
  const InterfaceEntry usb{InterfaceEntry::Usb{"COM5", "COM5 USB-CAN Example Ltd"}};
  const InterfaceEntry kvaser{InterfaceEntry::Kvaser{0, "Kvaser Leaf Light v2"}};
  EXPECT_EQ(usb.list_label(), "USB COM5 USB-CAN Example Ltd");
  EXPECT_EQ(usb.short_label(), "USB COM5");
  EXPECT_EQ(kvaser.list_label(), "Kvaser 0 Kvaser Leaf Light v2");
  EXPECT_EQ(kvaser.short_label(), "Kvaser 0");
}

// A pseudo-terminal whose master end sees whatever the tool writes to the port.
struct Pty {
  sim::Pty pair = sim::Pty::open().value();
  // Must stay below `pair`: members are initialised in declaration order and this one reads it.
  const std::string& name = pair.slave_path();
  std::size_t bytes_written_by_tool() const {
    char buf[256];
    std::size_t total = 0;
    // Ends when `read` gives zero or an error, so it relies on a master end that does not block
    // when nothing is pending.
    for (ssize_t n; (n = read(pair.master_fd(), buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  }
};

TEST(OpenBus, UnknownBitRateFailsBeforeThePortIsTouched) {
  Pty pty;
  const auto result = connection::open_bus({drivers::DriverKind::CanUsb{pty.name}}, 33333);
  EXPECT_EQ(error_text(result), "InvalidBaudRate(33333)");
  // Gives a stray write time to reach the master end before the bytes are counted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pty.bytes_written_by_tool(), 0u);
}

TEST(OpenBus, SilentAdapterTimesOutAndMissingPortFails) {
  Pty pty;  // nobody answers on the master side
  // The port itself opens, so the failure comes from waiting for an answer and not from the serial
  // layer.
  const auto silent = connection::open_bus({drivers::DriverKind::CanUsb{pty.name}}, 250000);
  EXPECT_EQ(error_text(silent), "CanUsb(Timeout)");
  const auto missing = connection::open_bus({drivers::DriverKind::CanUsb{"/dev/nonexistent-can-adapter"}}, 250000);
  // Only the start is compared, because the rest carries the detail of the serial error.
  EXPECT_TRUE(error_text(missing).starts_with("CanUsb(Serial(")) << error_text(missing);
}

TEST(OpenEntry, TheUsbCanChannelIsClosedOnReleaseOnlyWhenTheSourcesAskForIt) {
  auto adapter = sim::SlcanAdapterSim::start();
  ASSERT_TRUE(adapter) << adapter.error().message();
  const InterfaceEntry entry{InterfaceEntry::Usb{(*adapter)->port_name(), (*adapter)->port_name()}};
  // Simulation can stay off: the simulated adapter is reached through its port name as an ordinary
  // USB entry.
  auto sources = connection::adapter_sources(false);
  sources.usb_can.open_timeout = 10s;  // not about timing
  // Both passes use the same adapter. The first leaves the channel open, so the second also shows
  // that an adapter with an open channel can be opened again.
  for (const bool close : {false, true}) {
    sources.usb_can.close_on_release = close;
    auto bus = connection::open_entry(entry, 250000, sources);
    ASSERT_TRUE(bus) << error_text(bus);
    EXPECT_TRUE((*adapter)->channel_open());
    // Drops the test's only reference to the bus; the next line expects the release to be complete
    // when this returns.
    bus->reset();
    EXPECT_EQ((*adapter)->channel_open(), !close) << "close on release: " << close;
  }
}

struct StandIn : ::testing::Test {
  void SetUp() override {
    canlib_standin_reset();
    // Gives channels 0 and 1, the ones the tests below open and list.
    canlib_standin_set_channel_count(2);
  }
  void TearDown() override { canlib_standin_reset(); }
  const std::string library = CANLIB_STANDIN_PATH;
};

TEST_F(StandIn, KvaserRatesWithoutConstantFailAndUnload) {
  // The counts below are relative to this one, so the test does not assume that it starts from
  // zero.
  const int users_before = canlib_standin_initialized_users();
  for (const std::uint32_t rate : {20000u, 800000u, 33333u}) {
    const auto result = connection::open_bus({drivers::DriverKind::Kvaser{0}}, rate, library);
    EXPECT_EQ(error_text(result), "Kvaser(InvalidBitRate)") << rate;
    // A refused rate must also give back the library it loaded; checking inside the loop shows
    // which rate left it in use.
    EXPECT_EQ(canlib_standin_initialized_users(), users_before) << "CANlib left loaded after " << rate;
  }
  // A valid rate shows that the count does rise while a bus is open, without which the unchanged
  // counts above would prove little.
  auto ok = connection::open_bus({drivers::DriverKind::Kvaser{1}}, 500000, library);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(canlib_standin_initialized_users(), users_before + 1);
  ok->reset();
  EXPECT_EQ(canlib_standin_initialized_users(), users_before) << "closing the bus unloads CANlib";
}

TEST_F(StandIn, ListHasUsbPortsThenKvaserChannelsThenSimulations) {
  connection::Sources sources;
  sources.usb_ports = [] { return std::vector<can_usb::UsbPort>{{"/dev/ttyACM0", "/dev/ttyACM0 CAN adapter"}}; };
  sources.canlib = library;
  sources.simulated = {"bus"};
  const auto list = connection::build_interface_list(sources);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].list_label(), "USB /dev/ttyACM0 CAN adapter");
  EXPECT_EQ(list[1].list_label(), "Kvaser 0 Stand-in channel 0");
  EXPECT_EQ(list[2].short_label(), "Kvaser 1");
  EXPECT_EQ(list[3].list_label(), "Simulated bus");

  sources.canlib = "/nonexistent/libcanlib.so.1";  // no Kvaser driver installed: silently none
  sources.simulated.clear();
  // Only the USB port is left.
  EXPECT_EQ(connection::build_interface_list(sources).size(), 1u);
}

TEST(OpenEntry, EverySimulatedAdapterCarriesItsDemoNodes) {
  const auto sources = connection::adapter_sources(true);
  std::vector<std::string> names = {"bus", "USB-CAN adapter", "module", "rack", "TelluRix device"};
  // Index 1 is the USB-CAN adapter, so this must follow the order of the list above.
  if (!sim::Pty::available()) names.erase(names.begin() + 1);  // offered only over a pseudo-terminal
  // Compares the order as well as the names.
  ASSERT_EQ(sources.simulated, names);
  for (const auto& name : names) {
    auto bus = connection::open_entry({InterfaceEntry::Simulated{name}}, 250000, sources);
    ASSERT_TRUE(bus) << name << ": " << error_text(bus);
    auto listener = (*bus)->subscribe();
    // Any frame within three seconds will do; its content is not checked.
    EXPECT_TRUE(listener.recv_for(3s)) << name << ": the demo nodes talk";
    // Tried while the first bus is still open, and for each name, since the rate check comes
    // before the choice of simulation.
    EXPECT_EQ(error_text(connection::open_entry({InterfaceEntry::Simulated{name}}, 33333, sources)),
              "InvalidBaudRate(33333)");
  }
  const auto without = connection::adapter_sources(false);  // simulation off
  EXPECT_TRUE(without.simulated.empty());
  // These sources have no `open_simulated`, so the entry is refused although its name is a known
  // one.
  EXPECT_FALSE(connection::open_entry({InterfaceEntry::Simulated{"bus"}}, 250000, without));
}

// The module's bus holds the module alone: an LSS inquiry finds exactly it, and it waits to be
// started (pre-operational heartbeats) as a module on a fresh bus does.
TEST(OpenEntry, SimulatedModuleIsAloneOnItsBus) {
  const auto sources = connection::adapter_sources(true);
  auto bus = connection::open_entry({InterfaceEntry::Simulated{"module"}}, 500000, sources);
  ASSERT_TRUE(bus) << error_text(bus);
  auto listener = (*bus)->subscribe();
  // No node id is given; the inquiry has to find it, and the next check expects 0x20.
  auto node = canopen_client::Node::create(*bus, {canopen_client::NodeSelector::Inquire{}});
  ASSERT_TRUE(node) << fmt::format("{}", node.error());
  EXPECT_EQ((*node)->node_id(), 0x20);
  std::optional<drivers::CanFrame> heartbeat;
  // Skips other traffic until the heartbeat comes. Each wait is limited to three seconds, so a
  // silent bus fails the test instead of hanging it.
  while (!heartbeat) {
    auto frame = listener.recv_for(3s);
    ASSERT_TRUE(frame) << "the module sends heartbeats";
    // A heartbeat's identifier is 0x700 plus the node id: 0x700 + 0x20 = 0x720.
    if (frame->id == 0x720) heartbeat = *frame;
  }
  // The first data byte is the node's state: 0x7F is pre-operational, while a started node would
  // send 0x05.
  EXPECT_EQ(heartbeat->data[0], 0x7F) << "pre-operational until started";
  EXPECT_EQ(connection::InterfaceEntry{InterfaceEntry::Simulated{"module"}}.list_label(), "Simulated module");
}

}  // namespace
