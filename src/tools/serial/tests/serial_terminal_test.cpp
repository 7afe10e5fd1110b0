/*
 * Drives the serial selector and connected pages through a headless ImGui harness, with
 * pseudo-terminals in place of USB ports, so that opening, holding and releasing a port happen for
 * real. The fixture supplies the port lister, a hand-moved clock and a capturing logger, and the
 * pages under test reach them through closures over the fixture. A drawing closure runs a page for
 * one frame and keeps its navigation answer, which owns a pushed page until the next such answer
 * replaces it. Two tests go through the whole application shell instead, and the last ones check
 * the simulated console, first as a plain function and then over a port.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "main/app.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "page_frame.hpp"
#include "connection/connection.hpp"
#include "sim/pty.hpp"
#include "sim/serial_console.hpp"
#include "tools/serial/serial_terminal.hpp"

using namespace std::chrono_literals;
using peltagui::tools::serial::SerialConnectedPage;
using peltagui::tools::serial::SerialSelectorPage;

namespace {

const logging::BuildInfo build{"0.3.2", "abc1234", "2024-05-17 09:30:00.123456789 UTC"};

// A pseudo-terminal standing for a plugged-in USB serial device until it is unplugged.
struct Device {
  // Declared before `name`, which is initialised from it. The optional lets `unplug` close the
  // pair early, while `name` stays usable for comparing against what the page remembers.
  std::optional<sim::Pty> pair = sim::Pty::open().value();
  std::string name = pair->slave_path();
  void unplug() { pair.reset(); }
  // The speed the port was set to (both ends share one set of terminal settings).
  speed_t speed() const {
    // Needs the device still plugged in, since it reads through the master end. B0 stands for a
    // failed query and can't be mistaken for B9600, the rate a test expects.
    termios tio{};
    if (::tcgetattr(pair->master_fd(), &tio) != 0) return B0;
    return ::cfgetospeed(&tio);
  }
};

struct SerialTerminal : ::testing::Test {
  // Points at devices on the test's own stack, so the lister must not run once the test body has
  // ended.
  std::vector<const Device*> plugged;
  int listings = 0;
  // The "USB ports" are the pseudo-terminals still plugged in, described as a device would be.
  SerialSelectorPage::PortLister list_ports = [this] {
    // Counted before the ports are gathered, so an empty listing counts too. Unplugging needs no
    // change to `plugged`: the path of a closed pair no longer exists, and the check below drops
    // it.
    ++listings;
    std::vector<can_usb::UsbPort> ports;
    for (const Device* d : plugged)
      if (std::filesystem::exists(d->name)) ports.push_back({d->name, d->name + " Test UART Maker"});
    return ports;
  };
  // Starts at the real time but moves only when a test adds to it, so refresh periods are checked
  // to the millisecond without sleeping.
  SerialSelectorPage::Clock::time_point clock = SerialSelectorPage::Clock::now();
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui;
  // Must come before `installed`, which is built from it. Members are destroyed in reverse order,
  // so the logger is uninstalled while it still exists.
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger installed{log};

  // The page gets a copy of the lister, but both closures capture the fixture, so calls still
  // raise `listings` and later changes to `clock` are seen. The page must therefore not outlive
  // the fixture.
  std::unique_ptr<SerialSelectorPage> make() {
    return std::make_unique<SerialSelectorPage>(list_ports, [this] { return clock; });
  }
  // Draws the page inside a window as the application does and keeps its last answer other than Stay.
  peltagui::Navigation last_answer = peltagui::nav::Stay{};
  // The page is captured by reference and must outlive the closure. A push is answered in a single
  // frame; without the filter, the Stay of any later frame would overwrite it and destroy the
  // pushed page.
  std::function<void()> drawer(peltagui::Page& page) {
    return [this, &page] {
      auto answer = peltagui::testing::show_in_window(page, context);
      if (!std::holds_alternative<peltagui::nav::Stay>(answer)) last_answer = std::move(answer);
    };
  }
  // Opens the drop-down below `label` (its closed text may be empty).
  void open_drop_down(const char* label, const std::function<void()>& draw) {
    // Found by position rather than by its own text: 100 pixels right of the label's left edge and
    // 12 below its bottom lands inside the field. A failed assertion here leaves only this helper,
    // not the calling test.
    const auto text = ui.find(label);
    ASSERT_TRUE(text) << ui.dump();
    ui.click_at(ImVec2(text->min.x + 100.0f, text->max.y + 12.0f), draw);
  }
  // Null both when the last answer is not a push and when the pushed page is of another type. The
  // pointer is borrowed from `last_answer` and dies when that is assigned again.
  SerialConnectedPage* pushed() {
    auto* push = std::get_if<peltagui::nav::Push>(&last_answer);
    return push != nullptr ? dynamic_cast<SerialConnectedPage*>(push->page.get()) : nullptr;
  }
};

TEST_F(SerialTerminal, StartsWithTheListedPortsNoSelectionAnd115200) {
  Device first;
  Device second;
  plugged = {&first, &second};
  auto page = make();
  EXPECT_EQ(listings, 1) << "listed when made";
  ASSERT_EQ(page->ports().size(), 2u);
  EXPECT_EQ(page->selection(), "");
  EXPECT_EQ(page->baud_rate(), 115200u);

  const auto draw = drawer(*page);
  ui.frame(draw);
  const auto serial = ui.find("Serial");
  const auto baud = ui.find("Baudrate");
  const auto current = ui.find("115200");
  const auto button = ui.find("Conectar");
  // Asserted together before the comparisons, which dereference all four results.
  ASSERT_TRUE(serial && baud && current && button) << ui.dump();
  // Top to bottom, in a block centred in the window.
  EXPECT_LT(serial->max.y, baud->min.y);
  EXPECT_LT(baud->max.y, current->min.y);
  EXPECT_LT(current->max.y, button->min.y);
  // The label's left edge should be where a centred block begins: half of what the 1280 pixel
  // window leaves beside the block, give or take 10 pixels.
  EXPECT_NEAR(serial->min.x, (1280.0f - peltagui::generics::selector_block_width) / 2.0f, 10.0f);

  open_drop_down("Serial", draw);
  EXPECT_TRUE(ui.shows(first.name + " Test UART Maker")) << ui.dump();
  EXPECT_TRUE(ui.shows(second.name + " Test UART Maker")) << ui.dump();
}

TEST_F(SerialTerminal, ChoicesInTheDropDownsSetThePortNameAndTheBaudRate) {
  Device first;
  Device second;
  plugged = {&first, &second};
  auto page = make();
  const auto draw = drawer(*page);
  ui.frame(draw);

  open_drop_down("Serial", draw);
  ASSERT_TRUE(ui.click(second.name + " Test UART Maker", draw)) << ui.dump();
  EXPECT_EQ(page->selection(), second.name) << "the name, not the description";
  EXPECT_TRUE(ui.shows(second.name)) << "closed text\n" << ui.dump();

  // The closed drop-down is clicked through its own text here, as a rate is chosen from the start.
  // 115200 is left out of the loop below because that closed text would also be found and would
  // prove nothing about a row.
  ASSERT_TRUE(ui.click("115200", draw));
  std::vector<float> rows;
  for (const char* rate : {"9600", "19200", "38400", "57600"}) {
    const auto line = ui.find(rate);
    ASSERT_TRUE(line) << rate << "\n" << ui.dump();
    rows.push_back(line->min.y);
  }
  // Window coordinates grow downwards, so ascending `min.y` values mean that 9600 is the top row
  // of the four.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << "offered in increasing order";
  ASSERT_TRUE(ui.click("9600", draw)) << ui.dump();
  EXPECT_EQ(page->baud_rate(), 9600u);
  EXPECT_TRUE(ui.shows("9600")) << ui.dump();

  // Connecting opens that port at that rate.
  ASSERT_TRUE(ui.click("Conectar", draw));
  ASSERT_NE(pushed(), nullptr) << ui.dump();
  EXPECT_EQ(pushed()->port().name(), second.name);
  // Read back from the terminal settings themselves, so it proves that the rate reached the device
  // and not just the page.
  EXPECT_EQ(second.speed(), static_cast<speed_t>(B9600));
}

TEST_F(SerialTerminal, PortsThatCannotBeOpenedAreOnlyLoggedAndThePageStays) {
  Device device;
  plugged = {&device};
  auto holder = can_usb::SerialPort::open(device.name, 115200);  // another program has it
  ASSERT_TRUE(holder) << fmt::format("{}", holder.error());

  struct Case {
    const char* what;
    std::string port;
    std::uint32_t baud;
    can_usb::SerialError error;
  };
  // The last case names the port that `holder` has open, yet expects InvalidInput and not EBUSY:
  // the rate 12345 has to be refused before the port is tried.
  const std::vector<Case> cases = {
      {"no port chosen", "", 115200, {can_usb::SerialErrorKind::NoDevice, std::strerror(ENOENT)}},
      {"unplugged", "/dev/peltagui-no-such-port", 115200, {can_usb::SerialErrorKind::NoDevice, std::strerror(ENOENT)}},
      {"held open elsewhere", device.name, 115200, {can_usb::SerialErrorKind::Io, std::strerror(EBUSY)}},
      {"unsupported baud rate", device.name, 12345, {can_usb::SerialErrorKind::InvalidInput, "Unsupported baud rate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log->clear();
    // Must be reset by hand, because the drawing closure never stores a Stay. A push left by an
    // earlier case would otherwise still be there.
    last_answer = peltagui::nav::Stay{};
    auto page = make();
    page->select(c.port);
    page->set_baud_rate(c.baud);
    const auto draw = drawer(*page);
    ui.frame(draw);
    const auto before = ui.dump();
    ASSERT_TRUE(ui.click("Conectar", draw));
    EXPECT_TRUE(std::holds_alternative<peltagui::nav::Stay>(last_answer));
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::Error);
    EXPECT_EQ(entries[0].target, "peltagui::tools::serial::serial_terminal");
    EXPECT_EQ(entries[0].message, "Error connecing " + fmt::format("{}", c.error));
    // One more frame, so that anything a failure might add to the page has had its chance to be
    // drawn before the comparison.
    ui.frame(draw);
    EXPECT_EQ(ui.dump(), before) << "nothing shown on the page";
    EXPECT_EQ(page->selection(), c.port);
  }
  // The holder still has its port.
  ASSERT_TRUE(holder->write_all(std::vector<std::uint8_t>{'x'}));
}

TEST_F(SerialTerminal, TheConnectedPageHoldsThePortUntilItIsDestroyed) {
  Device device;
  // `plugged` is empty, so this page lists no ports. `select` takes a name without checking it
  // against the list, and connecting depends on that name alone.
  auto page = make();
  page->select(device.name);
  auto connected = page->connect();
  ASSERT_NE(connected, nullptr);
  const auto draw = drawer(*connected);
  ui.frame(draw);
  EXPECT_TRUE(ui.texts().empty()) << ui.dump();
  EXPECT_TRUE(std::holds_alternative<peltagui::nav::Stay>(last_answer));

  EXPECT_FALSE(can_usb::SerialPort::open(device.name, 115200)) << "the page holds it";
  // A second connection from the same selector fails like one from elsewhere, and gives null
  // rather than a page without a port.
  EXPECT_EQ(page->connect(), nullptr);
  // Destroying the page is the only thing that closes the port here; no other call is made in
  // between.
  connected.reset();
  EXPECT_TRUE(can_usb::SerialPort::open(device.name, 115200)) << "released with the page";
}

TEST_F(SerialTerminal, PortsAreListedAtMostOnceASecondAndTheSelectionOutlivesItsPort) {
  Device first;
  Device second;
  plugged = {&first, &second};
  auto page = make();
  page->select(first.name);
  const auto draw = drawer(*page);

  first.unplug();
  // The steps add up to 0, 500 and 1000 ms after the listing. A listing is due only when more than
  // the period has passed, so 1000 ms is still too early and the extra millisecond below tips it.
  for (const auto step : {0ms, 500ms, 500ms}) {  // up to exactly one second: not yet
    clock += step;
    ui.frames(3, draw);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(page->ports().size(), 2u);
  }
  clock += 1ms;
  ui.frames(3, draw);
  EXPECT_EQ(listings, 2) << "once when due, not once per frame";
  ASSERT_EQ(page->ports().size(), 1u);
  EXPECT_EQ(page->ports()[0].port_name, second.name);
  EXPECT_EQ(page->selection(), first.name);
  EXPECT_TRUE(ui.shows(first.name)) << "the closed drop-down keeps the choice\n" << ui.dump();

  // The second listing came at 1001 ms. At 2001 ms exactly one period has passed, so nothing is
  // due; counted from 1000 ms instead, it would be. At 2002 ms the third listing follows.
  clock += 1s;
  ui.frame(draw);
  EXPECT_EQ(listings, 2) << "the period starts again at the listing";
  clock += 1ms;
  ui.frame(draw);
  EXPECT_EQ(listings, 3);
}

// Through the whole shell: the home menu's tile, "Conectar", "⬅ Volver", and "Conectar" again.
TEST_F(SerialTerminal, GoingBackReleasesThePortSoItConnectsAgain) {
  Device device;
  plugged = {&device};
  // Filled in before the App is built from `services`. The lambda is called on the spot, so what
  // is stored is the sources object, whose USB lister is the fixture's.
  services.adapters = [this] {
    auto sources = std::make_shared<connection::Sources>();
    sources->usb_ports = list_ports;
    return sources;
  }();
  peltagui::App app(std::make_shared<logging::LogBuffer>(), services);
  const auto draw = [&] { app.update(context); };
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Serial Terminal", draw)) << ui.dump();
  ASSERT_NE(dynamic_cast<SerialSelectorPage*>(&app.pages().top()), nullptr) << ui.dump();
  EXPECT_TRUE(ui.shows("115200")) << ui.dump();

  open_drop_down("Serial", draw);
  ASSERT_TRUE(ui.click(device.name + " Test UART Maker", draw)) << ui.dump();
  // The second round is the real check: it can connect only if going back released the port. It
  // also relies on the remembered selection, as nothing is chosen again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ui.click("Conectar", draw)) << ui.dump();
    // Home menu, selector and connected page; going back leaves the first two.
    ASSERT_EQ(app.pages().size(), 3u) << ui.dump();
    EXPECT_NE(dynamic_cast<SerialConnectedPage*>(&app.pages().top()), nullptr);
    EXPECT_FALSE(can_usb::SerialPort::open(device.name, 115200)) << "held while connected";
    ASSERT_TRUE(ui.click("⬅ Volver", draw)) << ui.dump();
    ASSERT_EQ(app.pages().size(), 2u);
    EXPECT_TRUE(ui.shows(device.name)) << "the selector keeps its choice\n" << ui.dump();
  }
  // A failed connection shows only in the log, so an absence of errors is checked there as well.
  for (const auto& entry : log->entries()) EXPECT_NE(entry.level, logging::Level::Error) << entry.message;
}

// The demo mode's serial port: listed after the system's, and the terminal connects to it.
TEST_F(SerialTerminal, TheDemoModeOffersASimulatedSerialConsole) {
  services.adapters = [this] {
    auto sources = std::make_shared<connection::Sources>(connection::adapter_sources(true));
    // The original lister is copied out before it is replaced below. The new closure calls this
    // copy and then drops everything but the simulated console.
    auto console_ports = sources->serial_ports;
    sources->usb_ports = list_ports;  // no system ports in the CAN lists either
    sources->serial_ports = [console_ports] {
      auto ports = console_ports();
      std::erase_if(ports, [](const auto& p) { return p.description.find("Simulated serial console") == std::string::npos; });
      return ports;
    };
    return sources;
  }();
  peltagui::App app(std::make_shared<logging::LogBuffer>(), services);
  const auto draw = [&] { app.update(context); };
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Serial Terminal", draw)) << ui.dump();
  open_drop_down("Serial", draw);
  // The port's path is not known beforehand, so the row is found by part of its description and
  // then clicked by its full text.
  const auto entry = ui.find_containing("Simulated serial console");
  ASSERT_TRUE(entry) << ui.dump();
  ASSERT_TRUE(ui.click(entry->text, draw));
  ASSERT_TRUE(ui.click("Conectar", draw)) << ui.dump();
  ASSERT_EQ(app.pages().size(), 3u) << ui.dump();
  EXPECT_NE(dynamic_cast<SerialConnectedPage*>(&app.pages().top()), nullptr);
  for (const auto& e : log->entries()) EXPECT_NE(e.level, logging::Level::Error) << e.message;
}

TEST(SimulatedSerialConsole, AnswersEachLine) {
  // Covers the edges of parsing: surrounding blanks are ignored, a bare "echo" answers an empty
  // line, an empty line gives just a new prompt, and "echoes" is unknown because the command must
  // match as a whole word.
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"help", "Commands: help, version, echo TEXT, uptime\r\n> "},
      {"  version ", "PeltaGUI demo console 1.0\r\n> "},
      {"echo hello there", "hello there\r\n> "},
      {"echo", "\r\n> "},
      {"", "> "},
      {"reboot", "Unknown command: reboot\r\n> "},
      {"echoes", "Unknown command: echoes\r\n> "},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::SerialConsole::answer(c.line, 0.0), c.answer) << c.line;
  // The second argument is the uptime in seconds, shown with one decimal: 12.34 becomes "12.3 s".
  EXPECT_EQ(sim::SerialConsole::answer("uptime", 12.34), "12.3 s\r\n> ");
}

// Reads from the port until `text` has arrived (at most ten seconds); gives everything read.
std::string read_until(can_usb::SerialPort& port, std::string_view text) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::array<std::uint8_t, 256> buffer{};
  // Searches all that was gathered, not just the newest piece, so a text split across two reads is
  // still found. What came in the same read after the text is returned too.
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!port.wait_for_input(100ms)) break;
    auto n = port.read(buffer);
    // A read error ends the wait early and gives what has arrived, so the caller's comparison
    // fails with that text instead of hanging.
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return got;
}

// Through the serial port layer the terminal uses: the banner, echo, the answers, a CR LF that
// ends one line, and a line too long.
TEST(SimulatedSerialConsole, TalksThroughARealSerialPort) {
  if (!sim::Pty::available()) GTEST_SKIP() << "no pseudo-terminals on this system";
  auto console = sim::SerialConsole::start();
  ASSERT_TRUE(console) << console.error().message();
  auto port = can_usb::SerialPort::open((*console)->port_name(), 9600);
  ASSERT_TRUE(port) << fmt::format("{}", port.error());
  // Takes the banner out of the stream first; the exact comparisons below would otherwise begin
  // with it.
  EXPECT_EQ(read_until(*port, "> "), sim::SerialConsole::banner);

  const auto send = [&](std::string_view text) {
    ASSERT_TRUE(port->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  };
  send("echo hi\r\n");
  // Waits for the prompt as well, since the echoed "echo hi" already contains "hi". If the LF
  // after the CR counted as another line, its extra output would break the next exact comparison.
  EXPECT_EQ(read_until(*port, "hi\r\n> "), "echo hi\r\nhi\r\n> ");
  send("version\r");
  EXPECT_EQ(read_until(*port, "1.0\r\n> "), "version\r\nPeltaGUI demo console 1.0\r\n> ");
  // Built in place: g++ 12 warns falsely (-Warray-bounds) on a temporary string + "\n" here.
  std::string too_long(sim::SerialConsole::max_line + 10, 'x');
  too_long += '\n';
  send(too_long);
  // The echoed x's come first and are not counted, so only the end of the answer is compared.
  const auto long_answer = read_until(*port, "Line too long\r\n> ");
  EXPECT_TRUE(long_answer.ends_with("\r\nLine too long\r\n> ")) << long_answer;
  // Shows that the rejected line left nothing behind: the next command is read afresh.
  send("help\r");
  EXPECT_NE(read_until(*port, "uptime\r\n> ").find("Commands: "), std::string::npos);
}

}  // namespace
