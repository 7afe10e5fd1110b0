/*
 * Checks the text of the sniffer cells against literal strings. Times are tested twice: with
 * offsets given by hand, and through now() under a TZ set for the test, which needs the time zone
 * reloaded before and after. Message texts come from a table whose entries are encoded and decoded
 * before they are worded, so a case also fails when the codec does not give back the message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "canopen_text/sniffer_text.hpp"
#include "test_platform.hpp"

namespace {

using canopen::CanOpenMessage;
using canopen::NodeMessage;
using drivers::CanFrame;
namespace text = canopen_text;
namespace chrono = std::chrono;

TEST(SnifferCells, IdentifierAndData) {
  EXPECT_EQ(text::identifier_text(0x005), "0x005");
  EXPECT_EQ(text::identifier_text(0x701), "0x701");
  EXPECT_EQ(text::identifier_text(0x7E6), "0x7E6");
  // A default frame has no data bytes and gives an empty cell, without the trailing space that the
  // other cell ends in.
  EXPECT_EQ(text::data_text(CanFrame{}), "");
  const std::uint8_t bytes[] = {0x01, 0xA0, 0x00};
  EXPECT_EQ(text::data_text(CanFrame::make(0x181, bytes)), "01 A0 00 ");
}

TEST(SnifferCells, TimeIsShownInLocalTimeWithMilliseconds) {
  using namespace std::chrono_literals;
  // One instant, three offsets. The base is 13:05:09.123 UTC; minus 14 hours crosses midnight, and
  // since 2024 is a leap year the day before 1 March is 29 February.
  const auto utc = chrono::sys_days{chrono::year{2024} / 3 / 1} + 13h + 5min + 9s + 123ms;
  EXPECT_EQ(text::time_text({utc, 1h}), "2024-03-01 14:05:09.123");
  EXPECT_EQ(text::time_text({utc, -14h}), "2024-02-29 23:05:09.123");
  EXPECT_EQ(text::time_text({utc, 0s}), "2024-03-01 13:05:09.123");
}

TEST(SnifferCells, TakenTimesCarryTheLocalOffset) {
  // The lambda bounds the life of `zone`: now() runs before it is destroyed, and the reload after
  // the lambda runs once it is gone.
  const auto now = [] {
    // POSIX counts TZ offsets west of UTC as positive, so -2 lies to the east.
    const peltagui::test::ScopedEnv zone("TZ", "XYZ-2");  // two hours east of UTC
    // localtime_r need not read TZ again by itself, so the zone is reloaded before now().
    peltagui::test::reload_time_zone();
    return text::LocalTime::now();
  }();
  peltagui::test::reload_time_zone();
  EXPECT_EQ(now.utc_offset, chrono::hours(2));
  // The clock is read twice, so the two times differ a little; five seconds leaves room for a slow
  // run.
  EXPECT_LE(chrono::abs(now.utc - chrono::floor<chrono::milliseconds>(chrono::system_clock::now())), chrono::seconds(5));
}

// `name` labels a failure and `text` is the whole expected cell.
struct MeaningCase {
  const char* name;
  CanOpenMessage message;
  const char* text;
};

// The result is dereferenced directly, so callers pass byte lists that from_bytes accepts.
canopen::Pdo pdo(std::initializer_list<std::uint8_t> bytes) {
  return *canopen::Pdo::from_bytes(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

TEST(SnifferMeaning, EveryMessageKind) {
  using canopen::LssRequest;
  using canopen::LssResponse;
  using canopen::NmtCommand;
  using canopen::NmtState;
  const auto a0 = pdo({0x01, 0xA0});
  // Number bases differ by field. The Nmt target is hexadecimal and the node number decimal; the
  // Emcy code 0x8110 shows as 33040 and the index 0x1018 as 4120, while the LSS word 1000 shows as
  // 3E8. The time 3723004 ms is 1 h + 2 min + 3.004 s on day 1, so 1984-01-02 01:02:03.004.
  const MeaningCase cases[] = {
      {"nmt", CanOpenMessage::nmt(NmtCommand::StartNode, 5), "Nmt Order StartNode to 05"},
      {"nmt hex target", CanOpenMessage::nmt(NmtCommand::ResetCommunication, 0x7F),
       "Nmt Order ResetCommunication to 7F"},
      {"sync", CanOpenMessage::sync(0x2A), "Sync 2A"},
      {"time", CanOpenMessage::time({3723004, 1}),
       "Time TimeOfDay { days: 1, millis: 3723004 } (1984-01-02 01:02:03.004)"},
      {"lss request", CanOpenMessage::lss_request({LssRequest::SwitchModeSelectiveVendor{{1, 2, 3, 0xFA}}}),
       "LssRequest SwitchModeSelectiveVendor([1, 2, 3, FA])"},
      {"lss request word", CanOpenMessage::lss_request({LssRequest::ActivateBitTiming{1000}}),
       "LssRequest ActivateBitTiming(3E8)"},
      {"lss request flag", CanOpenMessage::lss_request({LssRequest::SwitchToConfiguration{true}}),
       "LssRequest SwitchToConfiguration(true)"},
      {"lss response", CanOpenMessage::lss_response({LssResponse::NodeId{0x7F}}), "LssResponse NodeId(7F)"},
      {"lss response pair", CanOpenMessage::lss_response({LssResponse::ConfigureNodeId{0, 0xFF}}),
       "LssResponse ConfigureNodeId(0, FF)"},
      {"emcy", CanOpenMessage::emcy(3, {0x8110, 1, {2, 3, 4, 5, 6}}),
       "Node: 3 Emcy Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }"},
      {"pdo1 produce", CanOpenMessage::pdo<NodeMessage::Pdo1Produce>(16, a0), "Node: 16 Pdo1 Produce 01 A0"},
      {"pdo1 consume", CanOpenMessage::pdo<NodeMessage::Pdo1Consume>(16, a0), "Node: 16 Pdo1 Consume 01 A0"},
      {"pdo2 produce", CanOpenMessage::pdo<NodeMessage::Pdo2Produce>(16, a0), "Node: 16 Pdo2 Produce 01 A0"},
      {"pdo2 consume", CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(16, a0), "Node: 16 Pdo2 Consume 01 A0"},
      {"pdo3 produce", CanOpenMessage::pdo<NodeMessage::Pdo3Produce>(16, a0), "Node: 16 Pdo3 Produce 01 A0"},
      {"pdo3 consume", CanOpenMessage::pdo<NodeMessage::Pdo3Consume>(16, a0), "Node: 16 Pdo3 Consume 01 A0"},
      {"pdo4 produce", CanOpenMessage::pdo<NodeMessage::Pdo4Produce>(16, a0), "Node: 16 Pdo4 Produce 01 A0"},
      {"pdo4 consume", CanOpenMessage::pdo<NodeMessage::Pdo4Consume>(16, a0), "Node: 16 Pdo4 Consume 01 A0"},
      {"empty pdo", CanOpenMessage::pdo<NodeMessage::Pdo1Produce>(1, pdo({})), "Node: 1 Pdo1 Produce"},
      {"full pdo", CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(127, pdo({0, 1, 2, 3, 4, 5, 6, 0xFF})),
       "Node: 127 Pdo2 Consume 00 01 02 03 04 05 06 FF"},
      {"sdo request", CanOpenMessage::sdo_request(5, canopen::SdoRequest::upload(0x1000, 0)),
       "Node: 5 SdoRequest UploadInitiate { index: 4096, subindex: 0 }"},
      {"sdo response", CanOpenMessage::sdo_response(5, canopen::SdoResponse::abort(0x1018, 1, canopen::AbortCode::Kind::ObjectNotExists)),
       "Node: 5 SdoResponse Abort { index: 4120, subindex: 1, reason: ObjectNotExists }"},
      {"heartbeat", CanOpenMessage::heartbeat(5, NmtState::Operational), "Node: 5 Nmt Operational"},
      {"boot-up", CanOpenMessage::heartbeat(5, NmtState::BootUp), "Node: 5 Nmt BootUp"},
      {"stopped", CanOpenMessage::heartbeat(5, NmtState::Stopped), "Node: 5 Nmt Stopped"},
      {"pre-operational", CanOpenMessage::heartbeat(100, NmtState::PreOperational), "Node: 100 Nmt PreOperational"},
  };
  for (const auto& c : cases) {
    // Through the codec, as a sniffer sees it.
    const auto decoded = canopen::decode(canopen::encode(c.message).value());
    // ASSERT ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(text::meaning_text(*decoded), c.text) << c.name;
  }
  // The typed empty optional selects the overload for frames that did not decode.
  EXPECT_EQ(text::meaning_text(std::optional<CanOpenMessage>{}), "");
}

}  // namespace
