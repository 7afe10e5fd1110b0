/*
 * Pins the exact text that fmt prints for CANopen values, from a single enum up to a whole
 * message. The tests build values directly in code and compare strings, so no frame is encoded or
 * decoded here. The texts nest: a message prints its node or broadcast part, which in turn prints
 * the request or response inside it. The decode tables of the frame codec tests expect the same
 * wording, so a change to a formatter shows up in both places.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canopen/message.hpp"

namespace canopen {
namespace {

TEST(DebugForm, SdoTextsAsPagesShowThem) {
  // Numbers print in decimal by default, so index 0x1000 reads 4096. The length prints as an
  // optional, hence Some(4).
  EXPECT_EQ(fmt::format("{}", SdoRequest::download_expedited(0x1000, 0, std::array<std::uint8_t, 4>{1, 2, 3, 4})),
            "DownloadInitiate { index: 4096, subindex: 0, transmition: Expedited { data: [1, 2, 3, 4], len: Some(4) } }");
  EXPECT_EQ(fmt::format("{}", Transmission::segmented(12)), "Segmented(12)");
  EXPECT_EQ(fmt::format("{}", SdoResponse{SdoResponse::Raw{}}), "Raw");
  EXPECT_EQ(fmt::format("{}", SdoResponse::abort(0x1000, 0, AbortCode::Kind::ObjectNotExists)),
            "Abort { index: 4096, subindex: 0, reason: ObjectNotExists }");
  // A code without a named kind keeps its number: 0x06040044 is 100925508 in decimal.
  EXPECT_EQ(fmt::format("{}", AbortCode::from_code(0x06040044)), "UnknownError(100925508)");
  EXPECT_EQ(fmt::format("{}", SdoRequest{SdoRequest::BlockDownloadSubblock{BlockSublock{true, 1, {1, 2, 3, 4, 5, 6, 7}}}}),
            "BlockDownloadSubblock(BlockSublock { more_segments: true, seq_no: 1, seg_data: [1, 2, 3, 4, 5, 6, 7] })");
}

TEST(DebugForm, MessagePartsAndErrors) {
  EXPECT_EQ(fmt::format("{}", NmtCommand::EnterPreOperational), "EnterPreOperational");
  EXPECT_EQ(fmt::format("{}", NmtState::PreOperational), "PreOperational");
  EXPECT_EQ(fmt::format("{}", Emcy{0x8110, 1, {2, 3, 4, 5, 6}}), "Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }");
  // The initialiser takes millis first, but the text puts days first.
  EXPECT_EQ(fmt::format("{}", TimeOfDay{86400000, 10}), "TimeOfDay { days: 10, millis: 86400000 }");
  EXPECT_EQ(fmt::format("{}", CanOpenError{CanOpenError::Kind::InvalidNmtRequest, 3}), "InvalidNmtRequest(3)");
  // The number stored beside the kind is printed for InvalidNmtRequest above, yet left out for
  // this kind.
  EXPECT_EQ(fmt::format("{}", CanOpenError{CanOpenError::Kind::InvalidSdoSize, 0}), "InvalidSdoSize");
  EXPECT_EQ(fmt::format("{}", CanOpenError{CanOpenError::Kind::SliceError, 0}), "SliceError");
  EXPECT_EQ(fmt::format("{}", LssRequest{LssRequest::SwitchToConfiguration{false}}), "SwitchToConfiguration(false)");
  EXPECT_EQ(fmt::format("{}", LssRequest{LssRequest::ConfigureBitTiming{0, 2}}), "ConfigureBitTiming(0, 2)");
  EXPECT_EQ(fmt::format("{}", LssRequest{LssRequest::IdentifyNonConfigured{}}), "IdentifyNonConfigured");
  EXPECT_EQ(fmt::format("{}", LssResponse{LssResponse::IdentifyNonConfigured{}}), "IdentifyNonConfigured");
  EXPECT_EQ(fmt::format("{}", LssResponse{LssResponse::ProductId{{0x10, 0x20, 0x30, 0xFF}}}), "ProductId([16, 32, 48, 255])");
}

// The X form writes upper-case digits with neither prefix nor padding, so 0x0A becomes A and 0x00
// becomes 0. Names and booleans stay as they are, and hex_debug has to agree with it.
TEST(DebugForm, HexFlavourChangesOnlyTheNumbers) {
  const LssRequest vendor{LssRequest::SwitchModeSelectiveVendor{{0x01, 0x2A, 0x00, 0xFA}}};
  EXPECT_EQ(fmt::format("{}", vendor), "SwitchModeSelectiveVendor([1, 42, 0, 250])");
  EXPECT_EQ(fmt::format("{:X}", vendor), "SwitchModeSelectiveVendor([1, 2A, 0, FA])");
  EXPECT_EQ(hex_debug(vendor), fmt::format("{:X}", vendor));
  EXPECT_EQ(hex_debug(LssRequest{LssRequest::ActivateBitTiming{1000}}), "ActivateBitTiming(3E8)");
  EXPECT_EQ(hex_debug(LssRequest{LssRequest::SwitchToConfiguration{true}}), "SwitchToConfiguration(true)");
  EXPECT_EQ(hex_debug(LssResponse{LssResponse::ConfigureNodeId{0x0A, 0xFF}}), "ConfigureNodeId(A, FF)");
  EXPECT_EQ(hex_debug(LssResponse{LssResponse::NodeId{0x7F}}), "NodeId(7F)");
  EXPECT_EQ(fmt::format("{:X}", SdoRequest::upload(0x1000, 0x1F)), "UploadInitiate { index: 1000, subindex: 1F }");
}

TEST(DebugForm, WholeMessages) {
  // The raw frame bytes follow the decoded request. After command byte 64, the pair 0, 16 is index
  // 0x1000 with its low byte first.
  EXPECT_EQ(fmt::format("{}", CanOpenMessage::sdo_request(5, SdoRequest::upload(0x1000, 0))),
            "Node { node_id: 5, message: SdoRequest(UploadInitiate { index: 4096, subindex: 0 }, [64, 0, 16, 0, 0, 0, 0, 0]) }");
  EXPECT_EQ(fmt::format("{}", CanOpenMessage::lss_request({LssRequest::InquireNodeId{}})), "Broadcast(LssRequest(InquireNodeId))");
}

}  // namespace
}  // namespace canopen
