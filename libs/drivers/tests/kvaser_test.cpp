// The Kvaser backend against the stand-in CANlib, a real shared library loaded by path through the
// real loader. The test also links the stand-in, so both share one instance of its state.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "drivers/dynamic_library.hpp"
#include "drivers/kvaser.hpp"
#include "sim/canlib_standin.hpp"
#include "sim/canlib_standin_exports.hpp"

using drivers::CanFrame;
using drivers::KvaserError;
using namespace std::string_literals;

namespace {

// The stand-in exports exactly the signatures the driver calls through.
static_assert(std::is_same_v<decltype(&canRead), drivers::canlib::ReadFn>);
// The loader hands out untyped addresses that have to be cast to these types, so a differing
// signature would show only when a call misbehaves. Comparing the types here turns that into a
// build error.
static_assert(std::is_same_v<decltype(&canWriteWait), drivers::canlib::WriteWaitFn>);
static_assert(std::is_same_v<decltype(&canGetChannelData), drivers::canlib::GetChannelDataFn>);
static_assert(std::is_same_v<decltype(&canSetBusParams), drivers::canlib::SetBusParamsFn>);
static_assert(std::is_same_v<decltype(&canOpenChannel), drivers::canlib::OpenChannelFn>);
static_assert(std::is_same_v<decltype(&canInitializeLibrary), drivers::canlib::InitializeLibraryFn>);
static_assert(std::is_same_v<decltype(&canUnloadLibrary), drivers::canlib::UnloadLibraryFn>);

const std::string standin = CANLIB_STANDIN_PATH;
const std::string incomplete = CANLIB_STANDIN_INCOMPLETE_PATH;
// An absolute path in a directory that does not exist: the load has to fail even on a machine with
// CANlib installed, because a name with a slash is not looked up in the system's search path.
const std::string missing = "/nonexistent/dir/libcanlib.so.1";

std::string text(const KvaserError& e) { return fmt::format("{}", e); }
std::string text(const drivers::DriverError& e) { return fmt::format("{}", e); }
// True only for a successful call without a frame. An error gives false as well, so expecting
// quiet rules out both a frame and a failure.
bool quiet(const tl::expected<std::optional<CanFrame>, drivers::DriverError>& r) { return r && !r->has_value(); }

class Kvaser : public ::testing::Test {
 protected:
  void SetUp() override {
    canlib_standin_reset();
    canlib_standin_set_channel_count(2);
  }
  void TearDown() override {
    // Every canInitializeLibrary was paired with one canUnloadLibrary.
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
    // These counts have to survive canlib_standin_clear_log: open() clears the log after
    // canInitializeLibrary, while the matching unload comes later.
    EXPECT_EQ(canlib_standin_call_count(CANLIB_STANDIN_INITIALIZE_LIBRARY),
              canlib_standin_call_count(CANLIB_STANDIN_UNLOAD_LIBRARY));
    // Closing the channel and bus-off are left to canUnloadLibrary.
    EXPECT_EQ(canlib_standin_call_count(CANLIB_STANDIN_CLOSE), 0u);
    EXPECT_EQ(canlib_standin_call_count(CANLIB_STANDIN_BUS_OFF), 0u);
    canlib_standin_reset();
  }

  // Opens a driver through the real loader, then clears the log so that a test comparing it sees
  // only the calls made after opening. A failure is recorded with EXPECT, because a fatal
  // assertion needs a function returning void; the caller gets null and has to check for it.
  static std::unique_ptr<drivers::KvaserDriver> open(std::uint32_t channel = 0, std::uint32_t bit_rate = 500000) {
    auto driver = drivers::open_kvaser(channel, bit_rate, standin);
    EXPECT_TRUE(driver.has_value()) << (driver ? "" : text(driver.error()));
    canlib_standin_clear_log();
    return driver ? std::move(*driver) : nullptr;
  }
};

// ---- Loading ----------------------------------------------------------------------------------

TEST_F(Kvaser, MissingLibraryOrFunctionIsALibraryError) {
  auto absent = drivers::CanlibApi::load(missing);
  ASSERT_FALSE(absent);
  ASSERT_TRUE(absent.error().is<KvaserError::Library>());
  EXPECT_NE(text(absent.error()).find(missing), std::string::npos) << text(absent.error());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text(absent.error()).rfind("Library(\"", 0), 0u);

  // The incomplete stand-in lacks canBusOff, which the tool never calls but requires.
  auto partial = drivers::CanlibApi::load(incomplete);
  ASSERT_FALSE(partial);
  ASSERT_TRUE(partial.error().is<KvaserError::Library>());
  EXPECT_NE(text(partial.error()).find("canBusOff"), std::string::npos) << text(partial.error());

  // Neither touched the complete stand-in, and each operation reports the same.
  EXPECT_EQ(canlib_standin_call_count(CANLIB_STANDIN_INITIALIZE_LIBRARY), 0u);
  for (const auto& library : {missing, incomplete}) {
    auto list = drivers::list_kvaser_channels(library);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is<KvaserError::Library>());
    auto driver = drivers::open_kvaser(0, 500000, library);
    ASSERT_FALSE(driver);
    EXPECT_TRUE(driver.error().is<KvaserError::Library>());
  }
}

TEST_F(Kvaser, LoaderResolvesByPathAndReportsMissingSymbols) {
  auto library = drivers::DynamicLibrary::load(standin);
  ASSERT_TRUE(library) << library.error().message;
  auto count = library->symbol("canlib_standin_initialized_users");
  ASSERT_TRUE(count);
  // The symbol comes back as a bare address and is cast to the function's real type before the
  // call. The 0 also shows that loading the library does not initialize CANlib.
  EXPECT_EQ(reinterpret_cast<int (*)()>(*count)(), 0);
  auto absent = library->symbol("canNoSuchFunction");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message.find("canNoSuchFunction"), std::string::npos);

  drivers::DynamicLibrary moved = std::move(*library);
  // A move hands over the loaded library: the new object resolves symbols, and the moved-from one
  // reports an error instead of using a handle it no longer holds.
  EXPECT_TRUE(moved.symbol("canBusOn"));
  EXPECT_FALSE(library->symbol("canBusOn"));
}

TEST_F(Kvaser, DefaultNameIsTheBuildSetting) {
#ifdef _WIN32
  EXPECT_EQ(drivers::default_canlib_name(), "canlib32.dll");
#else
  EXPECT_EQ(drivers::default_canlib_name(), "libcanlib.so.1");
#endif
}

// ---- Channel list -----------------------------------------------------------------------------

TEST_F(Kvaser, ListsChannelsWithTrimmedDescriptions) {
  struct Case {
    std::string raw;
    std::string name;
  };
  // The s suffix keeps the zero bytes inside the literals, which a plain C string would end at.
  // Bytes that are not UTF-8 are replaced one by one with U+FFFD, so FF FE becomes EF BF BD twice,
  // while the valid C3 A9 stays. The last two cases are the extremes of the 1024-byte buffer: all
  // zeros give an empty name, and a full buffer without a terminator has to be cut by its size.
  const std::vector<Case> cases = {
      {"Kvaser Leaf Light v2"s + std::string(30, '\0'), "Kvaser Leaf Light v2"},
      {"\0\0Kvaser USBcan\0Pro\0\0"s, "Kvaser USBcan\0Pro"s},  // only the ends are trimmed
      {"Caf\xC3\xA9 \xFF\xFE ok"s, "Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {std::string(1024, '\0'), ""},
      {std::string(1024, 'x'), std::string(1024, 'x')},
  };
  canlib_standin_set_channel_count(static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(sim::canlib_standin::set_description(static_cast<int>(i), cases[i].raw), 0);

  auto channels = drivers::list_kvaser_channels(standin);
  ASSERT_TRUE(channels) << text(channels.error());
  ASSERT_EQ(channels->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*channels)[i].channel, static_cast<std::int32_t>(i));
    EXPECT_EQ((*channels)[i].name, cases[i].name) << "channel " << i;
  }

  // The log has to match exactly: one canGetChannelData per channel, in channel order, between
  // initializing and unloading. With the five cases above that is channels 0 to 4, eight calls in
  // all.
  std::vector<std::string> expected{"canInitializeLibrary()", "canGetNumberOfChannels()"};
  for (std::size_t i = 0; i < cases.size(); ++i) expected.push_back(fmt::format("canGetChannelData({}, 13, 1024)", i));
  expected.push_back("canUnloadLibrary()");
  EXPECT_EQ(sim::canlib_standin::call_log(), expected);
}

TEST_F(Kvaser, NoChannelsIsAnEmptyList) {
  canlib_standin_set_channel_count(0);
  auto channels = drivers::list_kvaser_channels(standin);
  ASSERT_TRUE(channels);
  EXPECT_TRUE(channels->empty());
}

// A status is forced on one call at a time. With two channels present, a failure on channel 0
// means that channel 1 is not asked and no partial list is returned, yet canUnloadLibrary still
// runs.
TEST_F(Kvaser, FirstFailingStatusEndsTheListing) {
  struct Case {
    canlib_standin_function function;
    int status;
    const char* error;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {CANLIB_STANDIN_GET_NUMBER_OF_CHANNELS,
       -8,
       "StatusError(Notinitialized)",
       {"canInitializeLibrary()", "canGetNumberOfChannels()", "canUnloadLibrary()"}},
      {CANLIB_STANDIN_GET_CHANNEL_DATA,
       -60,
       "StatusError(Unknown(-60))",
       {"canInitializeLibrary()", "canGetNumberOfChannels()", "canGetChannelData(0, 13, 1024)",
        "canUnloadLibrary()"}},
  };
  for (const auto& c : cases) {
    canlib_standin_clear_log();
    canlib_standin_force_status(c.function, c.status);
    auto channels = drivers::list_kvaser_channels(standin);
    // Without this the -8 of the first case would still be in force and stop the second one at
    // canGetNumberOfChannels, before the call it is about.
    canlib_standin_clear_forced(c.function);
    ASSERT_FALSE(channels);
    EXPECT_EQ(text(channels.error()), c.error);
    EXPECT_EQ(sim::canlib_standin::call_log(), c.log);
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
  }
}

// ---- Opening ----------------------------------------------------------------------------------

TEST_F(Kvaser, OpensAtEachSupportedBitRate) {
  const std::pair<std::uint32_t, int> rates[] = {{10000, -9},  {50000, -7},  {100000, -5}, {125000, -4},
                                                 {250000, -3}, {500000, -2}, {1000000, -1}};
  for (const auto& [bit_rate, constant] : rates) {
    canlib_standin_clear_log();
    {
      // The driver lives only in this inner block, so its destructor has run by the time the
      // checks after the block look at the log.
      auto driver = drivers::open_kvaser(1, bit_rate, standin);
      ASSERT_TRUE(driver) << bit_rate << ": " << text(driver.error());
      const int h = (*driver)->handle();
      // The order counts: the bit rate is set between opening the channel and going on bus, as a
      // negative constant with the other timing arguments 0. For 250000 the third call is
      // canSetBusParams(h, -3, 0, 0, 0, 0, 0).
      EXPECT_EQ(sim::canlib_standin::call_log(),
                (std::vector<std::string>{"canInitializeLibrary()", "canOpenChannel(1, 0)",
                                          fmt::format("canSetBusParams({}, {}, 0, 0, 0, 0, 0)", h, constant),
                                          fmt::format("canBusOn({})", h)}));
      EXPECT_EQ(canlib_standin_initialized_users(), 1);
    }
    // Destroying the driver unloads CANlib, which drops the handle.
    EXPECT_EQ(sim::canlib_standin::call_log().back(), "canUnloadLibrary()");
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
    EXPECT_EQ(canlib_standin_open_handles(), 0);
  }
}

// The log shows the channel opened but no canSetBusParams, so a rate without a constant never
// reaches CANlib. Unloading is what releases the channel opened by then.
TEST_F(Kvaser, BitRateWithoutConstantFailsAfterOpeningAndUnloads) {
  for (std::uint32_t bit_rate : {20000u, 800000u, 33333u, 0u}) {
    canlib_standin_clear_log();
    auto driver = drivers::open_kvaser(0, bit_rate, standin);
    ASSERT_FALSE(driver) << bit_rate;
    EXPECT_EQ(text(driver.error()), "InvalidBitRate");
    EXPECT_EQ(sim::canlib_standin::call_log(),
              (std::vector<std::string>{"canInitializeLibrary()", "canOpenChannel(0, 0)", "canUnloadLibrary()"}));
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
  }
}

TEST_F(Kvaser, FailingCallDuringOpenGivesStatusErrorAndUnloads) {
  struct Case {
    canlib_standin_function function;
    int status;
    const char* error;
    // Counts the calls up to and including the failing one; the unload adds one more. A failing
    // canBusOn is the fourth call, after initialize, open and set parameters, so its log has 5
    // entries.
    std::size_t calls_before_unload;
  };
  const Case cases[] = {
      {CANLIB_STANDIN_OPEN_CHANNEL, -3, "StatusError(Notfound)", 2},
      {CANLIB_STANDIN_SET_BUS_PARAMS, -60, "StatusError(Unknown(-60))", 3},
      {CANLIB_STANDIN_BUS_ON, -15, "StatusError(Hardware)", 4},
  };
  for (const auto& c : cases) {
    canlib_standin_clear_log();
    canlib_standin_force_status(c.function, c.status);
    auto driver = drivers::open_kvaser(0, 250000, standin);
    canlib_standin_clear_forced(c.function);
    ASSERT_FALSE(driver);
    EXPECT_EQ(text(driver.error()), c.error);
    const auto log = sim::canlib_standin::call_log();
    ASSERT_EQ(log.size(), c.calls_before_unload + 1) << c.error;
    EXPECT_EQ(log.back(), "canUnloadLibrary()");
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
  }

  // A channel that CANlib does not know.
  auto driver = drivers::open_kvaser(7, 250000, standin);
  ASSERT_FALSE(driver);
  EXPECT_EQ(text(driver.error()), "StatusError(Notfound)");
}

// ---- Driver -----------------------------------------------------------------------------------

TEST_F(Kvaser, ReceiveMapsStatusCodes) {
  auto driver = open();
  ASSERT_TRUE(driver);
  // A quiet bus: -2 is no frame, at once.
  EXPECT_TRUE(quiet(driver->receive()));

  // The codes on both sides of -2 are errors: -1 and -3 have to reach the caller, so the driver
  // may not treat every negative status as a quiet bus.
  const std::pair<int, const char*> cases[] = {{-3, "Kvaser(StatusError(Notfound))"},
                                               {-60, "Kvaser(StatusError(Unknown(-60)))"},
                                               {-1, "Kvaser(StatusError(Param))"}};
  for (const auto& [status, error] : cases) {
    canlib_standin_force_status(CANLIB_STANDIN_READ, status);
    auto result = driver->receive();
    ASSERT_FALSE(result);
    EXPECT_EQ(text(result.error()), error);
  }
  canlib_standin_force_status(CANLIB_STANDIN_READ, -2);
  EXPECT_TRUE(quiet(driver->receive()));

  // The driver stays usable after an error.
  canlib_standin_clear_forced(CANLIB_STANDIN_READ);
  const std::uint8_t payload[] = {1, 2, 3};
  // The result tells whether an open handle took the frame: 1 here, and 0 for a channel that no
  // driver has opened.
  ASSERT_EQ(canlib_standin_queue_frame(0, 0x181, payload, 3), 1);
  auto frame = driver->receive();
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ(**frame, CanFrame::make(0x181, payload));
}

TEST_F(Kvaser, ReceivedFramesKeepIdLengthAndZeroedTail) {
  auto driver = open(1);
  ASSERT_TRUE(driver);
  struct Case {
    long id;
    std::vector<std::uint8_t> data;
    // dlc is the length code the frame is queued with, and len the number of bytes the driver has
    // to make of it: 12 becomes 8.
    unsigned int dlc;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      {0x000, {}, 0, 0},
      {0x7FF, {9, 8, 7, 6, 5, 4, 3, 2}, 8, 8},
      {0x1ABCDEF0, {0xAA}, 1, 1},         // what the adapter reports is kept
      {0x701, {1, 2, 3, 4, 5, 6, 7, 8}, 12, 8},  // DLC 9..15 carries 8 bytes
  };
  // Everything is queued before the first read, so the loop below also checks that frames come out
  // in the order they arrived.
  for (const auto& c : cases) ASSERT_EQ(canlib_standin_queue_frame(1, c.id, c.data.data(), c.dlc), 1);
  // Another channel's frame does not reach this handle.
  EXPECT_EQ(canlib_standin_queue_frame(0, 0x100, nullptr, 0), 0);

  for (const auto& c : cases) {
    auto frame = driver->receive();
    ASSERT_TRUE(frame && frame->has_value());
    const CanFrame& f = **frame;
    EXPECT_EQ(f.id, static_cast<std::uint32_t>(c.id));
    EXPECT_EQ(f.len, c.len);
    // The tail has to be zero even after a full frame: the one-byte frame 0x1ABCDEF0 is read right
    // after eight bytes under 0x7FF, so leftovers of that read would show in bytes 1 to 7.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(f.data[i], i < c.len ? c.data[i] : 0) << i;
  }
  EXPECT_TRUE(quiet(driver->receive()));
}

// One frame as the write callback got it. data is a copy of at most eight bytes, while dlc keeps
// the value that was passed.
struct Written {
  int channel;
  long id;
  std::vector<std::uint8_t> data;
  unsigned int dlc;
};

// user is the vector given to canlib_standin_set_write_callback, so that vector has to outlive the
// registration. The copy stops at eight bytes: a dlc of 12 would otherwise read past a frame's
// data.
void record(void* user, int channel, long id, const std::uint8_t* data, unsigned int dlc) {
  static_cast<std::vector<Written>*>(user)->push_back(
      Written{channel, id, std::vector<std::uint8_t>(data, data + std::min(dlc, 8u)), dlc});
}

TEST_F(Kvaser, SendWritesTheFrameWithTwentyMillisecondTimeout) {
  auto driver = open(1);
  ASSERT_TRUE(driver);
  std::vector<Written> written;
  ASSERT_EQ(canlib_standin_set_write_callback(1, record, &written), 0);

  const std::uint8_t payload[] = {0x40, 0x00, 0x10, 0x00};
  ASSERT_TRUE(driver->send(CanFrame::make(0x601, payload)));
  CanFrame empty;  // len 0: a frame without data bytes, whatever the buffer holds
  empty.id = 0x080;
  empty.data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(driver->send(empty));

  const int h = driver->handle();
  // The log prints identifiers in decimal: 1537 is 0x601 and 128 is 0x080. After them come the
  // length, the flags and the timeout in milliseconds. The second frame goes out with length 0
  // although its buffer is filled.
  EXPECT_EQ(sim::canlib_standin::call_log(),
            (std::vector<std::string>{fmt::format("canWriteWait({}, 1537, 4, 0, 20)", h),
                                      fmt::format("canWriteWait({}, 128, 0, 0, 20)", h)}));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].channel, 1);
  EXPECT_EQ(written[0].id, 0x601);
  EXPECT_EQ(written[0].data, (std::vector<std::uint8_t>{0x40, 0x00, 0x10, 0x00}));
  EXPECT_EQ(written[1].dlc, 0u);

  canlib_standin_force_status(CANLIB_STANDIN_WRITE_WAIT, -7);
  auto failed = driver->send(CanFrame::make(0x601, payload));
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed.error()), "Kvaser(StatusError(Timeout))");
  canlib_standin_clear_forced(CANLIB_STANDIN_WRITE_WAIT);
  EXPECT_TRUE(driver->send(CanFrame::make(0x601, payload)));
  // Two frames from before plus the one just sent: the write with the forced status did not reach
  // the callback.
  EXPECT_EQ(written.size(), 3u);
  // The callback points to the local vector, so it is removed before that vector goes out of
  // scope.
  canlib_standin_set_write_callback(1, nullptr, nullptr);
}

TEST_F(Kvaser, ListingWhileADriverIsOpenLeavesItUsable) {
  auto driver = open(0);
  ASSERT_TRUE(driver);
  for (int i = 0; i < 3; ++i) {
    auto channels = drivers::list_kvaser_channels(standin);
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels->size(), 2u);
    EXPECT_EQ(canlib_standin_initialized_users(), 1);
  }
  const std::uint8_t payload[] = {0x05};
  ASSERT_EQ(canlib_standin_queue_frame(0, 0x701, payload, 1), 1);
  auto frame = driver->receive();
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ((*frame)->id, 0x701u);
  EXPECT_TRUE(driver->send(CanFrame::make(0x000, payload)));
}

// One thread polls receive while two others send; the stand-in echoes every written frame back.
TEST_F(Kvaser, ConcurrentSendAndReceive) {
  auto driver = open(0);
  ASSERT_TRUE(driver);
  auto echo = [](void*, int channel, long id, const std::uint8_t* data, unsigned int dlc) {
    canlib_standin_queue_frame(channel, id, data, dlc);
  };
  ASSERT_EQ(canlib_standin_set_write_callback(0, echo, nullptr), 0);

  constexpr int per_sender = 500;
  std::atomic<int> send_errors{0};
  // Only the receiver touches the set while the threads run, and the test reads it after joining,
  // so it needs no lock. The error count is shared by both senders and is therefore atomic.
  std::set<std::uint32_t> seen;
  {
    // Runs until every echo has come back (or a generous deadline passes), after the senders end.
    std::jthread receiver([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (seen.size() < 2 * per_sender && std::chrono::steady_clock::now() < deadline) {
        auto frame = driver->receive();
        // An error ends the polling with fewer than 1000 identifiers collected, so the size check
        // after the block fails too.
        if (!frame) break;
        if (frame->has_value()) {
          seen.insert((*frame)->id);
        } else {
          // An empty receive returns at once; without the pause the loop would spin.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
    // Declared after the receiver, so at the end of the block the senders are joined first and the
    // receiver last. Only then are the results read.
    std::vector<std::jthread> senders;
    for (int s = 0; s < 2; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < per_sender; ++i) {
          const std::uint8_t payload[] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(s)};
          // Sender 0 uses identifiers 0 to 499 and sender 1 uses 500 to 999. All are distinct and
          // fit a standard identifier, so 1000 entries in the set mean that no echo was lost. The
          // payload's first byte wraps after 255 and is not checked.
          if (!driver->send(CanFrame::make(static_cast<std::uint32_t>(s * per_sender + i), payload))) ++send_errors;
        }
      });
    }
  }
  EXPECT_EQ(send_errors.load(), 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * per_sender));
  canlib_standin_set_write_callback(0, nullptr, nullptr);
}

}  // namespace
