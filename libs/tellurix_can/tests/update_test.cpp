// The firmware update against the simulated device's boot loader, which really checks the unlock
// answer, takes the pages where the address writes put them and checks them against the image
// descriptor before it launches.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "binary_parser/hex_parser.hpp"
#include "common/stop.hpp"
#include "firmware/images.hpp"
#include "fixture.hpp"
#include "stop_after_answer.hpp"
#include "tellurix_can/update.hpp"

namespace {

using namespace tellurix_test;
using namespace tellurix_can;
using logging::Level;
using Bytes = std::vector<std::uint8_t>;

constexpr auto builtin_identity = firmware::tellurix_identity;

// Short pauses; limits that hold on a loaded machine (the tests of a limit set their own).
UpdateOptions quick() {
  UpdateOptions options;
  options.timing = {.erase_poll = 5ms, .erase_limit = 10s, .check_timeout = 3s, .launch_timeout = 3s,
                    .launch_settle = 5ms};
  return options;
}

binary_parser::HexImage builtin() { return *binary_parser::parse_hex(firmware::tellurix_hex()); }

// An image of `ranges` with a descriptor over the application and the identity text `identity`.
binary_parser::HexImage small_image(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges,
                                    std::string_view identity) {
  binary_parser::HexImage image;
  for (const auto& [first, last] : ranges) {
    Bytes bytes(last - first + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    image.write(first, bytes);
  }
  const std::uint32_t start = 0x08002000;
  const std::uint32_t length = 0x0803A000 - start;
  const auto descriptor = firmware::encode({start, length, image.crc32(start, length)});
  image.write(firmware::descriptor_address, descriptor);
  Bytes text(identity.begin(), identity.end());
  text.push_back(0);
  image.write(firmware::version_block_address, text);
  return image;
}

std::vector<std::string> states(const Recorder::Log& log) {
  std::vector<std::string> out;
  for (const auto& s : log.states) out.push_back(fmt::format("{}", s));
  return out;
}

std::vector<std::string> expected_writes(bool legacy) {
  std::vector<std::string> out;
  if (!legacy) out.emplace_back("B005:01 24");
  out.emplace_back("B000:04 1");
  out.emplace_back("B004:01 12");
  out.emplace_back("B001:00 0x08002000");
  for (int i = 0; i < 34; ++i) out.emplace_back("B004:02 2048");
  out.emplace_back("B001:00 0x08039800");
  out.emplace_back("B004:02 2048");
  if (!legacy) out.emplace_back("B004:02 2048");
  out.emplace_back("B000:03 1");
  return out;
}

using UpdateTest = DeviceOnBus;

TEST_F(UpdateTest, BuiltInImageToACurrentDevice) {
  start();
  const auto image = builtin();
  ASSERT_TRUE(update(*device, image, quick()));

  EXPECT_EQ(sim->boot_writes(), expected_writes(false));
  EXPECT_TRUE(log->contains(Level::Debug, "tellurix_can::update", "Ignoring bootloader data"));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", "TelluRix start update"));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update",
                            fmt::format("Updating old: TELLURIX|0.5.0|2024-01-09|g3b1d2e4-release new: Ok(\"{}\")",
                                        builtin_identity)));
  EXPECT_TRUE(log->contains(Level::Debug, "tellurix_can::update", "Write address 0x08039800"));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", "TelluRix update finished OK"));
  EXPECT_FALSE(log->contains(Level::Info, "tellurix_can::update", "Skipping signature"));
  // The flash holds the image's bytes; the signature page too.
  EXPECT_EQ(sim->flash(0x08002000, 0x11000), image.read(0x08002000, 0x11000));
  EXPECT_EQ(sim->flash(0x0803A000, 2048), image.read(0x0803A000, 2048));

  const auto log_states = states(events->copy());
  ASSERT_GE(log_states.size(), 4U);
  EXPECT_EQ(log_states.front(), "Erasing");
  EXPECT_EQ(log_states[1], "Sending(0)");
  EXPECT_EQ(log_states[log_states.size() - 3], "Sending(100)");
  EXPECT_EQ(log_states[log_states.size() - 2], "Checking");
  EXPECT_EQ(log_states.back(), "End");
  EXPECT_EQ(log_states.size(), 1 + 1 + 36 + 2U) << "one Sending per page";
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});

  // The polling thread repeats its first pass against the new firmware.
  ASSERT_TRUE(events->wait([&](const Recorder::Log&) { return device->app_id() == builtin_identity; }));
  // The same image again: nothing to do, the state stays.
  log->clear();
  ASSERT_TRUE(update(*device, image, quick()));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", "Update is not needed"));
  EXPECT_EQ(sim->boot_writes(), expected_writes(false));
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

struct LegacyCase {
  std::optional<std::string> app_id;
  bool legacy;
  friend void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.app_id.value_or("no identity"); }
};

struct LegacyUpdate : DeviceOnBus, ::testing::WithParamInterface<LegacyCase> {};

// The built-in image: one page and "Skipping signature" after the first run for a legacy device.
TEST_P(LegacyUpdate, BuiltInImage) {
  auto config = sim_config();
  config.app_id = GetParam().app_id;
  config.legacy = GetParam().legacy;
  start(config);
  ASSERT_TRUE(update(*device, builtin(), quick()));
  EXPECT_EQ(sim->boot_writes(), expected_writes(GetParam().legacy));
  EXPECT_EQ(log->contains(Level::Info, "tellurix_can::update", "Skipping signature"), GetParam().legacy);
  EXPECT_EQ(log->contains(Level::Info, "tellurix_can::update", "The device does not implement id, force update"),
            !GetParam().app_id.has_value());
}

INSTANTIATE_TEST_SUITE_P(Identities, LegacyUpdate,
                         ::testing::Values(LegacyCase{std::nullopt, true},
                                           LegacyCase{"TELLURIX|0.4.0|2023-06-01|g0a0b0c0-release", true}),
                         [](const ::testing::TestParamInfo<LegacyCase>& c) { return c.param.app_id ? "Version040" : "NoIdentity"; });

TEST_F(UpdateTest, VersionZeroFourOneIsUnlockedBeforeTheErase) {
  auto config = sim_config();
  config.app_id = "TELLURIX|0.4.1|2023-09-01|g0a0b0c1-release";
  start(config);
  ASSERT_TRUE(update(*device, small_image({{0x08002000, 0x080027FF}}, "TELLURIX|0.6.0|2024-07-01|t"), quick()));
  const auto writes = sim->boot_writes();
  ASSERT_GE(writes.size(), 2U);
  EXPECT_EQ(writes[0], "B005:01 24");
  EXPECT_EQ(writes[1], "B000:04 1");
}

TEST_F(UpdateTest, FailuresLeaveTheStateFailedWithTheirText) {
  const struct {
    const char* name;
    std::function<void(sim::TellurixDeviceSim&)> fault;
    std::string failed;
  } cases[] = {
      {"challenge of 11 bytes", [](auto& s) { s.answer_with(0xB005, 1, Bytes(11, 1)); }, "UpdateError(\"Error unlocking\")"},
      {"challenge of 13 bytes", [](auto& s) { s.answer_with(0xB005, 1, Bytes(13, 1)); }, "UpdateError(\"Error unlocking\")"},
      {"erase never ends", [](auto& s) { s.keep_erasing(true); }, "UpdateError(\"Timeout during erase\")"},
      {"corrupted page", [](auto& s) { s.corrupt_next_page(); }, "UpdateError(\"CRC failed\")"},
      {"device vanishes at a page", [](auto& s) { s.vanish_at(0xB004, 2, 2); }, "CanError(Timeout)"},
      {"check unanswered", [](auto& s) { s.vanish_at(0xB000, 2); }, "CanError(SdoTimeout { index: 45056, subindex: 2 })"},
  };
  const auto image = small_image({{0x08002000, 0x08003FFF}}, "TELLURIX|0.6.0|2024-07-01|t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.fault(*sim);
    auto options = quick();
    options.timing.erase_limit = 200ms;
    const auto began = std::chrono::steady_clock::now();
    const auto result = update(*device, image, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(device->update_state(), UpdateState{UpdateState::Failed{c.failed}});
    EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", fmt::format("TelluRix update failed: {}", c.failed)));
    const auto writes = sim->boot_writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "B000:03 1"), 0) << "launched";
    if (c.failed == "UpdateError(\"Timeout during erase\")") {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    }
    if (c.failed == "UpdateError(\"Error unlocking\")") {
      EXPECT_TRUE(writes.empty()) << "nothing is written after a bad challenge";
    }
    log->clear();
    TearDown();
  }
}

TEST_F(UpdateTest, WrongUnlockAnswerIsRefusedByTheBootLoader) {
  auto config = sim_config();
  config.bootloader.key[31] ^= 0x01;
  start(config);
  const auto result = update(*device, builtin(), quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()),
            "CanError(SdoError { index: 45061, subindex: 1, reason: DataCannotBeTransfered })");
  EXPECT_EQ(sim->boot_writes(), std::vector<std::string>{"B005:01 24"});
}

TEST_F(UpdateTest, EraseWaitOutlastsSdoTimeoutsOfTheStatusRead) {
  // The simulated device answers one request at a time: while it holds an answer back it answers
  // nothing else and sends no heartbeat. The erase lasts past the held answers, and the device's
  // heartbeat limit and the erase limit outlast them, so only the status reads' time-outs are tried.
  const auto held = node_sdo_timeout + 500ms;
  auto config = sim_config();
  config.erase_time = 3 * held;
  make_sim(config);
  auto timing = quick_timing();
  timing.heartbeat_limit = 4 * held;
  start_device(true, true, timing);
  // The first two status reads are answered after the node's time-out.
  sim->delay_reads(0xB000, 4, 2, held);
  auto options = quick();
  options.timing.erase_limit = 10 * held;
  const auto result = update(*device, small_image({{0x08002000, 0x080027FF}}, "TELLURIX|0.6.0|2024-07-01|t"), options);
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

TEST_F(UpdateTest, PagesFollowTheImage) {
  start();
  // A last page of 100 bytes, and an image with no page data at all.
  const auto image = small_image({{0x08002000, 0x08002FFF}, {0x08004000, 0x08004063}}, "TELLURIX|0.6.0|2024-07-01|t");
  ASSERT_TRUE(update(*device, image, quick()));
  EXPECT_EQ(sim->pages(), (std::vector<std::uint32_t>{0x08002000, 0x08002800, 0x08004000}));
  EXPECT_EQ(sim->flash(0x08004000, 100), image.read(0x08004000, 100));
  EXPECT_EQ(sim->flash(0x08004064, 1948), Bytes(1948, 0xFF));

  // Data from inside a page: the page starts at its boundary, 0xFF before the data, and the
  // device's check passes.
  const auto inside = small_image({{0x08002100, 0x080028FF}}, "TELLURIX|0.6.1|2024-07-02|t");
  ASSERT_TRUE(update(*device, inside, quick()));
  EXPECT_EQ(sim->pages(), (std::vector<std::uint32_t>{0x08002000, 0x08002800}));
  EXPECT_EQ(sim->flash(0x08002000, 0x100), Bytes(0x100, 0xFF));
  EXPECT_EQ(sim->flash(0x08002100, 0x800), inside.read(0x08002100, 0x800));
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});

}

// Images refused from their content alone: before the unlock, so nothing reaches the boot loader,
// and the state goes straight to Failed (never Erasing).
TEST_F(UpdateTest, RefusedImagesWriteNothing) {
  binary_parser::HexImage plain_high;
  plain_high.write(0x0803D001, Bytes{1});
  binary_parser::HexImage signature_only;  // no descriptor: every byte of it is in the signature area
  signature_only.write(0x0803A000, Bytes(16, 0x5A));
  const struct {
    const char* name;
    binary_parser::HexImage image;
    bool legacy;
    std::string failed;
  } cases[] = {
      {"above the limit with a descriptor", small_image({{0x08041201, 0x08041201}}, "TELLURIX|0.6.2|2024-07-03|t"), false,
       "UpdateError(\"Hex values are out of range\")"},
      {"above the limit without one", plain_high, false, "UpdateError(\"Hex values are out of range\")"},
      {"descriptor and identity only", small_image({}, "TELLURIX|0.6.1|2024-07-02|t"), false,
       "UpdateError(\"No application data in the image\")"},
      {"signature pages for a legacy device", signature_only, true, "UpdateError(\"No application data in the image\")"},
      {"no data", binary_parser::HexImage{}, false, "UpdateError(\"No data in the image\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = sim_config();
    if (c.legacy) config.app_id = "TELLURIX|0.4.0|2023-06-01|g0a0b0c0-release";
    start(config);
    const auto result = update(*device, c.image, quick());
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{}", result.error()), c.failed);
    EXPECT_EQ(device->update_state(), UpdateState{UpdateState::Failed{c.failed}});
    EXPECT_EQ(states(events->copy()), std::vector<std::string>{fmt::format("Failed({:?})", c.failed)});
    EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", fmt::format("TelluRix update failed: {}", c.failed)));
    EXPECT_TRUE(sim->boot_writes().empty());
    log->clear();
    TearDown();
  }
}

TEST_F(UpdateTest, OneUpdateAtATimeAndAgainAfterTheEnd) {
  auto config = sim_config();
  config.app_id_after_update = "TELLURIX|0.6.0|2024-07-01|t";
  start(config);
  const auto image = small_image({{0x08002000, 0x08003FFF}}, config.app_id_after_update);
  std::promise<void> sending;
  std::promise<void> go_on;
  auto go_on_future = go_on.get_future().share();
  bool signalled = false;
  events->on_state = [&](const UpdateState& s) {
    if (s.is<UpdateState::Sending>() && !signalled) {
      signalled = true;
      sending.set_value();
      go_on_future.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return update(*device, image, quick()); });
  sending.get_future().wait();
  const auto second = update(*device, image, quick());
  go_on.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{}", second.error()), "UpdateError(\"Update already ongoing\")");
  EXPECT_TRUE(log->contains(Level::Error, "tellurix_can::update", "Can't start with state Sending(0)"));
  ASSERT_TRUE(first.get());

  // After the end (and after a failure) a new update runs normally.
  ASSERT_TRUE(events->wait([&](const Recorder::Log&) { return device->app_id() == config.app_id_after_update; }));
  const auto newer = small_image({{0x08002000, 0x080027FF}}, "TELLURIX|0.6.1|2024-07-02|t");
  sim->corrupt_next_page();
  ASSERT_FALSE(update(*device, newer, quick()));
  ASSERT_TRUE(update(*device, newer, quick()));
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

TEST_F(UpdateTest, AStopRequestEndsTheRunBetweenPages) {
  start();
  std::stop_source stop;
  auto options = quick();
  options.stop = stop.get_token();
  events->on_state = [&](const UpdateState& s) {
    if (const auto* sending = std::get_if<UpdateState::Sending>(&s.value); sending && sending->percent > 10) common::request_stop(stop);
  };
  const auto result = update(*device, builtin(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::Failed{"CanError(Cancelled)"}});
  EXPECT_LT(sim->pages().size(), 10U);
}

// Leaving the page while the swap is launched: the stop ends the pause after the launch (two minutes
// here) at once; the swap was launched, so the update ends in End.
TEST_F(UpdateTest, AStopDuringTheLaunchEndsTheWaitAtOnce) {
  start();
  std::stop_source stop;
  auto options = quick();
  options.stop = stop.get_token();
  options.timing.launch_settle = 2min;
  auto port = vbus->attach();
  const peltagui::testing::StopAfterWriteAnswer after_launch(*bus, *port, sim->node_id(), 0xB000, 3, stop);
  const auto began = std::chrono::steady_clock::now();
  const auto result = update(*device, small_image({{0x08002000, 0x080027FF}}, "TELLURIX|0.6.0|2024-07-01|t"), options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  ASSERT_TRUE(result) << fmt::format("{}", result.error());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
}

TEST_F(UpdateTest, EntryRoutinesSetDoneWhateverHappened) {
  auto config = sim_config();
  config.app_id = std::string(builtin_identity);
  start(config);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // No file chosen: nothing is sent.
  const auto missing = update_from_file(device, "", done, quick());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(fmt::format("{}", missing.error()).starts_with("UpdateError(\"Invalid file BinaryParserError"));
  EXPECT_TRUE(log->contains(Level::Error, "peltagui::devices::tellurix::tellurix_can", "Error updating UpdateError(\"Invalid file"));
  EXPECT_TRUE(sim->boot_writes().empty());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::NotInitiaded{}});

  // The built-in image is what the device runs already.
  done->store(false);
  ASSERT_TRUE(update_from_builtin(device, done, quick()));
  EXPECT_TRUE(done->load());
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::update", "Update is not needed"));

  // A file, on a thread of its own as the page runs it.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("tellurix-{}.hex", ::getpid());
  ASSERT_TRUE(small_image({{0x08002000, 0x080027FF}}, "TELLURIX|0.6.0|2024-07-01|t").save_hex(path));
  done->store(false);
  std::thread([device = device, path, done] { (void)update_from_file(device, path, done, quick()); }).join();
  std::filesystem::remove(path);
  EXPECT_TRUE(done->load());
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
  EXPECT_EQ(sim->pages(), std::vector<std::uint32_t>{0x08002000});
  EXPECT_EQ(device.use_count(), 1) << "the routine let its share go";
}

// Everything at once, as the page runs it: the polling and message threads, PDOs from the
// device, actions and getters on this thread, and an update on a thread of its own.
TEST_F(UpdateTest, UpdateAlongsidePollingPdosAndActions) {
  start();
  auto peer = vbus->attach();
  const auto id = sim->node_id();
  const auto image = small_image({{0x08002000, 0x08004FFF}}, "TELLURIX|0.6.0|2024-07-01|t");
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread updater([&] {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("tellurix-busy-{}.hex", ::getpid());
    ASSERT_TRUE(image.save_hex(path));
    EXPECT_TRUE(update_from_file(device, path, done, quick()));
    std::filesystem::remove(path);
  });
  unsigned actions = 0;
  for (std::uint8_t i = 0; !done->load(); ++i) {
    peer->send(drivers::CanFrame::make(0x280U + id, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i & 1U), 3, 0}));
    peer->send(drivers::CanFrame::make(0x380U + id, std::vector<std::uint8_t>{i, 1}));
    if (device->action({Action::SetFanSpeed{static_cast<float>(i % 100)}})) ++actions;
    (void)device->measures();
    (void)device->update_state();
    (void)device->alarms();
  }
  updater.join();
  EXPECT_GT(actions, 0U);
  EXPECT_EQ(device->update_state(), UpdateState{UpdateState::End{}});
  EXPECT_EQ(sim->pages().size(), 6U);
}

}  // namespace
