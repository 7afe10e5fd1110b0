// The firmware update against the simulated module's boot loader, which takes each page at the
// address written before it and checks the written flash against the image descriptor (CRC-32)
// before it starts the new application.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/bus.hpp"
#include "common/stop.hpp"
#include "firmware/images.hpp"
#include "firmware/version.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/update.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "stop_after_answer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qdr450_canopen;
using logging::Level;

constexpr std::uint8_t module_id = 0x20;
constexpr auto old_version = "QDR450|1.3.9|2024-01-10|g0d0e0f0-release";
constexpr Timing fast_timing{.poll_period = 5ms, .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 2s};

UpdateOptions quick() {
  UpdateOptions options;
  options.timing = {.erase_poll = 5ms, .erase_limit = 2s, .check_timeout = 2s, .start_timeout = 2s,
                    .start_settle = 5ms};
  return options;
}

binary_parser::HexImage builtin() { return *binary_parser::parse_hex(firmware::qdr450_hex()); }

// An image of `ranges` with a descriptor over the application up to its last byte (so a page
// left out fails the module's check) and the version string `version`.
binary_parser::HexImage small_image(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges,
                                    std::string_view version) {
  binary_parser::HexImage image;
  std::uint32_t end = 0x08002000;
  for (const auto& [first, last] : ranges) {
    std::vector<std::uint8_t> bytes(last - first + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    image.write(first, bytes);
    if (last < 0x0803D000) end = std::max(end, last + 1);
  }
  const auto descriptor = firmware::encode({0x08002000, end - 0x08002000, image.crc32(0x08002000, end - 0x08002000)});
  image.write(firmware::descriptor_address, descriptor);
  std::vector<std::uint8_t> text(version.begin(), version.end());
  text.push_back(0);
  image.write(firmware::version_block_address, text);
  return image;
}

// Every update state reported, in order; a hook on the updating thread.
struct States {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::vector<std::uint8_t>> versions;
  std::function<void(const UpdateState&)> hook;
};

class UpdateRecorder final : public DeviceEvents {
 public:
  explicit UpdateRecorder(std::shared_ptr<States> states) : states_(std::move(states)) {}
  void on_text(const std::string&, std::uint32_t) override {}
  void on_update_state(const UpdateState& state) override {
    {
      std::lock_guard lock(states_->mutex);
      states_->seen.push_back(fmt::format("{}", state));
    }
    states_->changed.notify_all();
    if (states_->hook) states_->hook(state);
  }
  void on_version(const std::vector<std::uint8_t>& version) override {
    std::lock_guard lock(states_->mutex);
    states_->versions.push_back(version);
  }

 private:
  std::shared_ptr<States> states_;
};

struct UpdateTest : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::unique_ptr<sim::Qdr450Module> module;
  std::shared_ptr<canopen_client::Bus> bus;
  std::shared_ptr<States> states = std::make_shared<States>();
  std::shared_ptr<Qdr450Device> device;
  // Objects the tool asked for by SDO (upload or download initiate), in order.
  std::shared_ptr<sim::BusPort> wire = vbus->attach();
  std::mutex requests_mutex;
  std::vector<std::uint16_t> requests;

  void SetUp() override {
    wire->set_on_frame([this](const drivers::CanFrame& f) {
      const auto command = f.data[0] & 0xE0U;
      if (f.id == 0x600U + module_id && f.len >= 4 && (command == 0x40 || command == 0x20)) {
        std::lock_guard lock(requests_mutex);
        requests.push_back(static_cast<std::uint16_t>(f.data[1] | f.data[2] << 8U));
      }
    });
  }
  sim::Qdr450ModuleConfig module_config() {
    return {.node_id = module_id, .heartbeat_ms = 50, .software_version = "1.3.9", .firmware_version = old_version,
            .tick = 5ms, .noise = false, .erase_time = 30ms};
  }
  std::unique_ptr<Qdr450Device> create(std::optional<sim::Qdr450ModuleConfig> config = std::nullopt) {
    module = std::make_unique<sim::Qdr450Module>(vbus, config.value_or(module_config()));
    bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{module_id}}, 500ms);
    return Qdr450Device::create(node.value(), std::make_unique<UpdateRecorder>(states), fast_timing);
  }
  void start(std::optional<sim::Qdr450ModuleConfig> config = std::nullopt) {
    device = Qdr450Device::start(create(std::move(config)));
    ASSERT_TRUE(device->wait_initialized(5s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(states->mutex);
    return states->seen;
  }
  std::set<std::uint16_t> requested() {
    std::lock_guard lock(requests_mutex);
    return {requests.begin(), requests.end()};
  }
  void TearDown() override {
    wire->set_on_frame({});
    device.reset();
    bus.reset();
    module.reset();
  }
};

std::vector<std::string> page_writes(const std::vector<std::uint32_t>& pages) {
  std::vector<std::string> out;
  for (const auto page : pages) {
    out.push_back(fmt::format("5001:00 0x{:08X}", page));
    out.emplace_back("5000:02 2048");
  }
  return out;
}

std::vector<std::uint32_t> page_range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t a = first; a <= last; a += 2048) out.push_back(a);
  return out;
}

TEST_F(UpdateTest, BuiltInImageRunsAfterwardsAndIsNotOfferedAgain) {
  start();
  const auto running = device->firmware_version_string().value();
  ASSERT_TRUE(firmware::is_newer(firmware::qdr450_version, std::string(running.begin(), running.end())));
  const auto image = builtin();
  const auto result = update(*device, image, quick());
  ASSERT_TRUE(result) << fmt::format("{}", result.error());

  // Boot-loader data skipped, 57 pages from 0x08002000 and two from 0x08039800, each with its address.
  auto pages = page_range(0x08002000, 0x0801E000);
  pages.push_back(0x08039800);
  pages.push_back(0x0803A000);
  std::vector<std::string> writes{"5000:04 1", "5000:01 12"};
  for (const auto& w : page_writes(pages)) writes.push_back(w);
  writes.emplace_back("5000:03 1");
  EXPECT_EQ(module->boot_writes(), writes);
  EXPECT_EQ(module->pages(), pages);
  EXPECT_EQ(module->flash(0x08002000, 0x38800), image.read(0x08002000, 0x38800));
  EXPECT_TRUE(log->contains(Level::Debug, "qdr450_canopen::update", "Ignoring bootloader data"));
  EXPECT_TRUE(log->contains(Level::Debug, "qdr450_canopen::update", "Write address 0x0803A000"));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::update",
                            fmt::format("Updating old: {} new: Ok(\"{}\")", old_version, firmware::qdr450_version)));
  EXPECT_TRUE(log->contains(Level::Debug, "qdr450_canopen::update", "Qdr update progress: Sending(50.847458)"));

  const auto s = seen();
  ASSERT_EQ(s.size(), 1 + 1 + pages.size() + 2);
  EXPECT_EQ(s[0], "Erasing");
  EXPECT_EQ(s[1], "Sending(0)");
  EXPECT_EQ(s[s.size() - 3], "Sending(100)");
  EXPECT_EQ(s[s.size() - 2], "Checking");
  EXPECT_EQ(s.back(), "End");

  // The module runs the new firmware; the device read its software version and reads its
  // version string again, after which the built-in image is no longer newer.
  EXPECT_EQ(module->firmware_version(), firmware::qdr450_version);
  EXPECT_EQ(device->version(), (Bytes{'1', '.', '4', '.', '2'}));
  ASSERT_TRUE(device->wait_initialized(5s));
  const auto now_running = device->firmware_version_string().value();
  EXPECT_EQ(std::string(now_running.begin(), now_running.end()), firmware::qdr450_version);
  EXPECT_FALSE(firmware::is_newer(firmware::qdr450_version, std::string(now_running.begin(), now_running.end())));
  {
    std::lock_guard lock(states->mutex);
    EXPECT_EQ(states->versions, std::vector<std::vector<std::uint8_t>>{Bytes({'1', '.', '4', '.', '2'})});
  }

  // The same image again: nothing to do, the state stays.
  log->clear();
  ASSERT_TRUE(update(*device, image, quick()));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::update", "Update is not needed"));
  EXPECT_EQ(module->boot_writes(), writes);
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

// The version string is read when the polling thread has not read it yet, and nothing else is
// asked of the module when it matches.
TEST_F(UpdateTest, SameVersionNeedsNothingBeyondTheVersionString) {
  auto unstarted = create();
  ASSERT_TRUE(update(*unstarted, small_image({{0x08002000, 0x080027FF}}, old_version), quick()));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::update", "Update is not needed"));
  EXPECT_EQ(requested(), std::set<std::uint16_t>{0x5003});
  EXPECT_TRUE(module->boot_writes().empty());
  EXPECT_EQ(unstarted->update_state(), UpdateState{UpdateState::NotInitiaded{}});
  EXPECT_TRUE(seen().empty());
}

TEST_F(UpdateTest, PagesFollowTheImage) {
  const struct {
    const char* name;
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::vector<std::uint32_t> pages;
    std::vector<std::string> sending;
  } cases[] = {
      {"two pages with a gap", {{0x08002000, 0x080027FF}, {0x08004000, 0x080047FF}}, {0x08002000, 0x08004000},
       {"Sending(0)", "Sending(50)", "Sending(100)"}},
      {"last page of 100 bytes", {{0x08002000, 0x08002863}}, {0x08002000, 0x08002800},
       {"Sending(0)", "Sending(50)", "Sending(100)"}},
      // The image's last byte is the first of a page: that page is written too (the module's
      // check over the descriptor's range would fail without it).
      {"last byte starts a page", {{0x08002000, 0x08002800}}, {0x08002000, 0x08002800},
       {"Sending(0)", "Sending(50)", "Sending(100)"}},
      {"a one-byte image", {{0x08003000, 0x08003000}}, {0x08003000}, {"Sending(0)", "Sending(100)"}},
      {"the last page of the application area", {{0x0803C800, 0x0803CFFF}}, {0x0803C800},
       {"Sending(0)", "Sending(100)"}},
      // The boot loader takes pages at page boundaries only: the first page starts before the data.
      {"data from inside a page", {{0x08002100, 0x080028FF}}, {0x08002000, 0x08002800},
       {"Sending(0)", "Sending(50)", "Sending(100)"}},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = small_image(c.ranges, fmt::format("QDR450|1.5.{}|2024-07-01|t", n++));
    {
      std::lock_guard lock(states->mutex);
      states->seen.clear();
    }
    const auto result = update(*device, image, quick());
    ASSERT_TRUE(result) << fmt::format("{}", result.error());
    EXPECT_EQ(module->pages(), c.pages);
    for (const auto page : c.pages) {
      EXPECT_EQ(module->flash(page, 2048), image.read(page, 2048)) << std::hex << page;
    }
    auto expected = c.sending;
    expected.insert(expected.begin(), "Erasing");
    expected.emplace_back("Checking");
    expected.emplace_back("End");
    EXPECT_EQ(seen(), expected);
  }
  // The first page holds 0xFF before the image's first byte (the module's check passed over it).
  EXPECT_EQ(module->flash(0x08002000, 0x100), Bytes(0x100, 0xFF));
}

TEST_F(UpdateTest, FailuresLeaveTheStateFailedWithTheirText) {
  const struct {
    const char* name;
    std::function<void(sim::Qdr450Module&)> fault;
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::string error;
    bool erased;  // the erase was asked for
  } cases[] = {
      // Refused from the image alone: nothing reaches the boot loader.
      {"image ends at 0x08041201", [](auto&) {}, {{0x08002000, 0x080027FF}, {0x08041201, 0x08041201}},
       "UpdateError(\"Hex values are out of range\")", false},
      {"image below the flash", [](auto&) {}, {{0x07FFFFFF, 0x080027FF}}, "UpdateError(\"Hex values are out of range\")",
       false},
      {"data after the application area", [](auto&) {}, {{0x0803C800, 0x0803CFFF}, {0x0803D000, 0x0803D7FF}},
       "UpdateError(\"Image data at 0x0803D000 is not written\")", false},
      {"data between descriptor and version block", [](auto&) {}, {{0x08002000, 0x080027FF}, {0x08040800, 0x08040800}},
       "UpdateError(\"Image data at 0x08040800 is not written\")", false},
      {"descriptor and version block only", [](auto&) {}, {}, "UpdateError(\"No application data in the image\")", false},
      {"boot-loader data only", [](auto&) {}, {{0x08000000, 0x08001FFF}},
       "UpdateError(\"No application data in the image\")", false},
      // Failures of the boot loader.
      {"erase never ends", [](auto& m) { m.keep_erasing(true); }, {{0x08002000, 0x080027FF}},
       "UpdateError(\"Timeout during erase\")", true},
      {"corrupted page", [](auto& m) { m.corrupt_next_page(); }, {{0x08002000, 0x08002FFF}},
       "UpdateError(\"CRC failed\")", true},
      {"silent boot loader", [](auto& m) { m.silence_boot_loader(true); }, {{0x08002000, 0x080027FF}},
       "CanOpen(Timeout)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.fault(*module);
    auto options = quick();
    options.timing.erase_limit = 300ms;
    const auto began = std::chrono::steady_clock::now();
    const auto result = update(*device, small_image(c.ranges, "QDR450|1.5.0|2024-07-01|t"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{}", result.error()), c.error);
    EXPECT_EQ(device->update_state(), UpdateState{UpdateState::Failed{c.error}});
    const auto s = seen();
    ASSERT_FALSE(s.empty());
    if (c.erased) {
      EXPECT_EQ(s.front(), "Erasing");
      EXPECT_EQ(s.back(), fmt::format("Failed({:?})", c.error));
    } else {
      EXPECT_EQ(s, std::vector<std::string>{fmt::format("Failed({:?})", c.error)}) << "never Erasing";
      EXPECT_TRUE(module->boot_writes().empty());
      EXPECT_FALSE(requested().contains(0x5001));
    }
    const auto writes = module->boot_writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "5000:03 1"), 0) << "started";
    EXPECT_EQ(requested().contains(0x5000), c.erased);
    if (c.error == "UpdateError(\"Timeout during erase\")") {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    }
    TearDown();
    states = std::make_shared<States>();
    requests.clear();
    SetUp();
  }
  // An image without any data.
  start();
  const auto empty = update(*device, binary_parser::HexImage{}, quick());
  ASSERT_FALSE(empty);
  EXPECT_EQ(fmt::format("{}", empty.error()), "UpdateError(\"No data in the image\")");
  EXPECT_TRUE(module->boot_writes().empty());
}

// The erase takes far longer than the limit: given up at the limit, not before and not when the
// erase ends.
TEST_F(UpdateTest, EraseBusyBeyondTheLimitTimesOut) {
  auto config = module_config();
  config.erase_time = 60s;
  start(config);
  auto options = quick();
  options.timing.erase_poll = 100ms;
  options.timing.erase_limit = 500ms;
  const auto began = std::chrono::steady_clock::now();
  const auto result = update(*device, small_image({{0x08002000, 0x080027FF}}, "QDR450|1.5.0|2024-07-01|t"), options);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "UpdateError(\"Timeout during erase\")");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 30s);
}

// Leaving the page while the new application starts: the stop ends the pause after the start
// (two minutes here) at once; the module was started, so the update ends in End.
TEST_F(UpdateTest, AStopDuringTheStartEndsTheWaitAtOnce) {
  start();
  std::stop_source stop;
  auto options = quick();
  options.stop = stop.get_token();
  options.timing.start_settle = 2min;
  const peltagui::testing::StopAfterWriteAnswer after_start(*bus, *wire, module_id, 0x5000, 3, stop);
  const auto began = std::chrono::steady_clock::now();
  const auto result = update(*device, small_image({{0x08002000, 0x080027FF}}, "QDR450|1.5.0|2024-07-01|t"), options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
  EXPECT_NE(module->firmware_version(), old_version) << "the new application was not started";
}

// Status reads the boot loader leaves unanswered while it erases do not end the wait.
TEST_F(UpdateTest, EraseWaitOutlastsUnansweredStatusReads) {
  auto config = module_config();
  config.erase_time = 1500ms;
  start(config);
  std::thread quiet([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (module->boot_writes().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    module->silence_boot_loader(true);
    // Long enough for at least one status read to time out (the node's time-out is 500 ms).
    std::this_thread::sleep_for(700ms);
    module->silence_boot_loader(false);
  });
  auto options = quick();
  options.timing.erase_poll = 50ms;
  options.timing.erase_limit = 5s;
  const auto result = update(*device, small_image({{0x08002000, 0x080027FF}}, "QDR450|1.5.0|2024-07-01|t"), options);
  quiet.join();
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  const auto aborts = module->node().aborts_received();
  EXPECT_TRUE(std::any_of(aborts.begin(), aborts.end(), [](const auto& a) { return a.index == 0x5000 && a.subindex == 4; }))
      << "no status read timed out";
}

TEST_F(UpdateTest, OneUpdateAtATimeAndAgainAfterTheEnd) {
  auto config = module_config();
  config.firmware_version_after_update = "QDR450|1.5.0|2024-07-01|t";
  start(config);
  const auto image = small_image({{0x08002000, 0x08003FFF}}, config.firmware_version_after_update);
  std::promise<void> sending;
  std::promise<void> go_on;
  auto go_on_future = go_on.get_future().share();
  std::atomic<bool> signalled{false};
  states->hook = [&](const UpdateState& s) {
    if (s.is<UpdateState::Sending>() && !signalled.exchange(true)) {
      sending.set_value();
      go_on_future.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return update(*device, image, quick()); });
  sending.get_future().wait();
  const auto second = update(*device, image, quick());
  // A refused image does not touch the state of the update under way either.
  const auto refused = update(*device, small_image({{0x08041201, 0x08041201}}, "QDR450|1.6.0|2024-07-01|t"), quick());
  go_on.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{}", second.error()), "UpdateError(\"UpdateAlreadyOngoing\")");
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "UpdateError(\"UpdateAlreadyOngoing\")");
  ASSERT_TRUE(first.get());
  const auto s = seen();
  EXPECT_EQ(std::count(s.begin(), s.end(), "Erasing"), 1) << "the refused update changed the state";

  // After a failure and after the end a new update runs normally.
  const auto newer = small_image({{0x08002000, 0x080027FF}}, "QDR450|1.5.1|2024-07-02|t");
  module->corrupt_next_page();
  ASSERT_FALSE(update(*device, newer, quick()));
  ASSERT_TRUE(update(*device, newer, quick()));
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

TEST_F(UpdateTest, EntryRoutinesSetDoneWhateverHappened) {
  auto config = module_config();
  config.firmware_version = firmware::qdr450_version;
  start(config);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto missing = update_from_file(device, "", done, quick());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(fmt::format("{}", missing.error()).starts_with("UpdateError(\"Invalid file BinaryParserError"));
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::devices::qdr450::qdr450_can", "Error updating UpdateError(\"Invalid file"));
  EXPECT_TRUE(module->boot_writes().empty());

  done->store(false);
  ASSERT_TRUE(update_from_builtin(device, done, quick()));
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::update", "Update is not needed"));

  const auto path = std::filesystem::temp_directory_path() / fmt::format("qdr450-{}.hex", ::getpid());
  ASSERT_TRUE(small_image({{0x08002000, 0x080027FF}}, "QDR450|1.5.0|2024-07-01|t").save_hex(path));
  done->store(false);
  std::thread([d = device, path, done] { (void)update_from_file(d, path, done, quick()); }).join();
  std::filesystem::remove(path);
  EXPECT_TRUE(done->load());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
  EXPECT_EQ(module->pages(), std::vector<std::uint32_t>{0x08002000});
  EXPECT_EQ(device.use_count(), 1) << "the routine let its share go";
}

}  // namespace
