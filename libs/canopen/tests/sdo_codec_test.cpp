/*
 * Pins the SDO codec to literal 8-byte frames for both directions. The decode tables feed one
 * parameterized test that formats the decoded message and compares text, so they check the
 * formatter together with the decoder. The encode table and the response test go the other way,
 * from message values to exact bytes. The last two tests close the loop by decoding encoded block
 * requests and by mapping abort codes to kinds and back. The cases share only constants, so they
 * can run in any order.
 */
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canopen/sdo.hpp"

namespace canopen {
namespace {

// Selects the decoder, because the same bytes mean different things in each direction: 0xA1
// followed by zeros is BlockUploadEnd as a request and BlockDownloadEnd as a response.
enum class Dir { Request, Response };

// One frame and the complete text its message must format to. Bytes that fit no message are
// expected as "Raw", not as an error, so rejections sit in the same tables as valid frames.
struct SdoDecodeCase {
  const char* what;
  Dir dir;
  SdoFrameBytes bytes;
  // Numbers print in decimal while the bytes are little-endian hex: 0x00, 0x10 in bytes 1 and 2 is
  // index 0x1000, printed as 4096.
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. A failing case then prints its description instead of a dump of the object's bytes.
void PrintTo(const SdoDecodeCase& c, std::ostream* os) { *os << c.what; }

class SdoDecode : public testing::TestWithParam<SdoDecodeCase> {};

TEST_P(SdoDecode, GivesTheMessage) {
  const auto& c = GetParam();
  // The two decoders return unrelated types, so each branch formats its own result to a string.
  // That gives the conditional one common type and lets both directions share a test body.
  const std::string text = c.dir == Dir::Request ? fmt::format("{}", decode_request(c.bytes))
                                                 : fmt::format("{}", decode_response(c.bytes));
  EXPECT_EQ(text, c.expected);
}

constexpr Dir Rq = Dir::Request;
constexpr Dir Rs = Dir::Response;

// In an initiate byte, bit 0 says a size is given, bit 1 means expedited and bits 2-3 hold n, the
// unused bytes of the last four. 0x4B has n = 2, so the length is 4 - 2 = 2; 0x29 also has n = 2,
// so only 0x0C, 0x01 form the size, 0x010C = 268. In a segment byte, bit 0 marks the last one,
// bits 1-3 hold n out of seven and bit 4 is the toggle: 0x19 gives toggle set, 7 - 4 = 3 bytes,
// last. Filler beyond the length is decoded as zeros, but nonzero reserved bytes make the frame
// Raw.
INSTANTIATE_TEST_SUITE_P(
    ExpeditedAndSegmented, SdoDecode,
    testing::Values(
        SdoDecodeCase{"expedited 2 bytes", Rs, {0x4B, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00},
                   "UploadInitiate { index: 4096, subindex: 1, transmition: Expedited { data: [42, 0, 0, 0], len: Some(2) } }"},
        SdoDecodeCase{"expedited 1 byte drops filler", Rs, {0x4F, 0x00, 0x10, 0x01, 0x2A, 0xFF, 0xFF, 0xFF},
                   "UploadInitiate { index: 4096, subindex: 1, transmition: Expedited { data: [42, 0, 0, 0], len: Some(1) } }"},
        SdoDecodeCase{"expedited 4 bytes", Rq, {0x23, 0x00, 0x10, 0x00, 1, 2, 3, 4},
                   "DownloadInitiate { index: 4096, subindex: 0, transmition: Expedited { data: [1, 2, 3, 4], len: Some(4) } }"},
        SdoDecodeCase{"expedited 4 bytes answer", Rs, {0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4},
                   "UploadInitiate { index: 4096, subindex: 0, transmition: Expedited { data: [1, 2, 3, 4], len: Some(4) } }"},
        SdoDecodeCase{"expedited without size", Rs, {0x42, 0x00, 0x10, 0x00, 1, 2, 3, 4},
                   "UploadInitiate { index: 4096, subindex: 0, transmition: Expedited { data: [1, 2, 3, 4], len: None } }"},
        SdoDecodeCase{"segmented 12", Rs, {0x41, 0x00, 0x10, 0x00, 0x0C, 0, 0, 0},
                   "UploadInitiate { index: 4096, subindex: 0, transmition: Segmented(12) }"},
        SdoDecodeCase{"segmented size from 4 - n bytes", Rq, {0x29, 0x00, 0x10, 0x00, 0x0C, 0x01, 0xFF, 0xFF},
                   "DownloadInitiate { index: 4096, subindex: 0, transmition: Segmented(268) }"},
        // A server may start a segmented upload without telling its size; a client may not.
        SdoDecodeCase{"neither expedited nor sized", Rs, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                   "UploadInitiate { index: 4096, subindex: 0, transmition: SegmentedUnsized }"},
        SdoDecodeCase{"neither expedited nor sized, reserved bytes set", Rs, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 1}, "Raw"},
        SdoDecodeCase{"neither expedited nor sized, n bits set", Rs, {0x4C, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"download neither expedited nor sized", Rq, {0x20, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"initiate with bit 4", Rq, {0x33, 0x00, 0x10, 0x00, 1, 2, 3, 4}, "Raw"},
        SdoDecodeCase{"download acknowledged", Rs, {0x60, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "DownloadInitiate { index: 4096, subindex: 0 }"},
        SdoDecodeCase{"download acknowledged with data", Rs, {0x60, 0x00, 0x10, 0x00, 1, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"upload request", Rq, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "UploadInitiate { index: 4096, subindex: 0 }"},
        SdoDecodeCase{"upload request with low bits", Rq, {0x41, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"last upload segment", Rs, {0x0B, 1, 2, 3, 4, 5, 6, 7},
                   "UploadSegment { toggle_bit: false, len: 2, data: [1, 2, 0, 0, 0, 0, 0], more_segments: false }"},
        SdoDecodeCase{"full toggled upload segment", Rs, {0x10, 1, 2, 3, 4, 5, 6, 7},
                   "UploadSegment { toggle_bit: true, len: 7, data: [1, 2, 3, 4, 5, 6, 7], more_segments: true }"},
        SdoDecodeCase{"download segment", Rq, {0x19, 1, 2, 3, 4, 5, 6, 7},
                   "DownloadSegment { toggle_bit: true, len: 3, data: [1, 2, 3, 0, 0, 0, 0], no_more_segments: true }"},
        SdoDecodeCase{"upload segment request", Rq, {0x70, 0, 0, 0, 0, 0, 0, 0}, "UploadSegment { toggle_bit: true }"},
        SdoDecodeCase{"upload segment request with data", Rq, {0x60, 0, 0, 0, 0, 0, 0, 1}, "Raw"},
        SdoDecodeCase{"download segment answer", Rs, {0x30, 0, 0, 0, 0, 0, 0, 0}, "DownloadSegment { toggle_bit: true }"},
        SdoDecodeCase{"download segment answer with low bits", Rs, {0x21, 0, 0, 0, 0, 0, 0, 0}, "Raw"}));

// Block initiates carry the CRC flag in bit 2 and, where a size can be given, the size flag in bit
// 1: 0xC6 has both, while 0xC4 has no size and needs its last four bytes zero. An end frame keeps
// n in bits 2-4 and the CRC little-endian in bytes 1 and 2, so 0xCD, 0xEF, 0xBE gives n = 3 and
// 0xBEEF = 48879. An abort code outside the known table keeps its number: 0x06040044 prints as
// 100925508.
INSTANTIATE_TEST_SUITE_P(
    AbortAndBlock, SdoDecode,
    testing::Values(
        SdoDecodeCase{"abort", Rs, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06},
                   "Abort { index: 4096, subindex: 0, reason: ObjectNotExists }"},
        SdoDecodeCase{"abort with unknown code", Rs, {0x80, 0x00, 0x10, 0x00, 0x44, 0x00, 0x04, 0x06},
                   "Abort { index: 4096, subindex: 0, reason: UnknownError(100925508) }"},
        SdoDecodeCase{"abort request", Rq, {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05},
                   "Abort { index: 8192, subindex: 1, reason: SDOTimeout }"},
        SdoDecodeCase{"abort with low bits", Rq, {0x81, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}, "Raw"},
        SdoDecodeCase{"block download initiate", Rq, {0xC6, 0x00, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12},
                   "BlockDownloadInitiate { crc: true, size: Some(305419896), index: 4096, subindex: 0 }"},
        SdoDecodeCase{"block download initiate without size", Rq, {0xC4, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                   "BlockDownloadInitiate { crc: true, size: None, index: 4096, subindex: 0 }"},
        SdoDecodeCase{"unsized block download with bytes", Rq, {0xC0, 0x00, 0x10, 0x00, 1, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"block download end", Rq, {0xCD, 0xEF, 0xBE, 0, 0, 0, 0, 0}, "BlockDownloadEnd { n: 3, crc: 48879 }"},
        SdoDecodeCase{"block download end with bit 1", Rq, {0xCF, 0xEF, 0xBE, 0, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"block upload initiate", Rq, {0xA4, 0x00, 0x10, 0x02, 0x7F, 0x10, 0, 0},
                   "BlockUploadInitiate { crc: true, index: 4096, subindex: 2, blk_size: 127, pst: 16 }"},
        SdoDecodeCase{"block upload initiate with byte 7", Rq, {0xA0, 0x00, 0x10, 0x02, 0x7F, 0x10, 0, 1}, "Raw"},
        SdoDecodeCase{"block upload start", Rq, {0xA3, 0, 0, 0, 0, 0, 0, 0}, "BlockUploadStart"},
        SdoDecodeCase{"block upload end", Rq, {0xA1, 0, 0, 0, 0, 0, 0, 0}, "BlockUploadEnd"},
        SdoDecodeCase{"block upload end with crc bit", Rq, {0xA5, 0, 0, 0, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"block upload sub-block ack", Rq, {0xA2, 0x7F, 0x20, 0, 0, 0, 0, 0},
                   "BlockUploadSubblock { ack_seq: 127, blk_size: 32 }"},
        SdoDecodeCase{"block download initiate answer", Rs, {0xA4, 0x00, 0x10, 0x00, 0x7F, 0, 0, 0},
                   "BlockDownloadInitiate { crc: true, index: 4096, subindex: 0, blk_size: 127 }"},
        SdoDecodeCase{"block download sub-block ack", Rs, {0xA2, 0x05, 0x7F, 0, 0, 0, 0, 0},
                   "BlockDownloadSubblock { ack_seq: 5, blk_size: 127 }"},
        SdoDecodeCase{"block download end answer", Rs, {0xA1, 0, 0, 0, 0, 0, 0, 0}, "BlockDownloadEnd"},
        SdoDecodeCase{"scs 5 case 3", Rs, {0xA3, 0, 0, 0, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"block upload initiate answer", Rs, {0xC2, 0x00, 0x10, 0x00, 0x00, 0x01, 0, 0},
                   "BlockUploadInitiate { crc: false, size: Some(256), index: 4096, subindex: 0 }"},
        SdoDecodeCase{"block upload end answer", Rs, {0xC9, 0x34, 0x12, 0, 0, 0, 0, 0}, "BlockUploadEnd { n: 2, crc: 4660 }"},
        SdoDecodeCase{"ccs 7", Rq, {0xE0, 0, 0, 0, 0, 0, 0, 0}, "Raw"},
        SdoDecodeCase{"scs 7", Rs, {0xFF, 0, 0, 0, 0, 0, 0, 0}, "Raw"}));

// Here `bytes` is the expected output and `request` the input, the reverse of the decode cases.
struct SdoEncodeCase {
  const char* what;
  SdoFrameBytes bytes;
  SdoRequest request;
};
void PrintTo(const SdoEncodeCase& c, std::ostream* os) { *os << c.what; }

// A second fixture is needed because TestWithParam is bound to one parameter type.
class SdoEncodeRequest : public testing::TestWithParam<SdoEncodeCase> {};

// Compares bytes directly, so a change of the formatted text cannot break these cases.
TEST_P(SdoEncodeRequest, GivesTheBytes) { EXPECT_EQ(encode_request(GetParam().request), GetParam().bytes); }

// Exactly one full segment of distinct, nonzero bytes: a byte that is shifted, or copied past the
// length, shows up in the comparison.
const std::array<std::uint8_t, 7> seven{1, 2, 3, 4, 5, 6, 7};

// Covers values that decoding does not give back unchanged. A segment of length 2 holding all of
// `seven` sends 1, 2 and then zeros, with first byte 0x0B: n = 5 shifted left by one, plus the
// last-segment bit. Expedited length 0 is sent as 0x23 with four zero bytes, so the 9s are dropped
// and a decoder reads length 4; without a length, 0x22 sends all four bytes as they are. A
// sub-block has no command specifier: its first byte is the sequence number, with bit 7 added when
// the first field is false, so 5 becomes 0x85.
INSTANTIATE_TEST_SUITE_P(
    Requests, SdoEncodeRequest,
    testing::Values(
        SdoEncodeCase{"toggled last full segment", {0x11, 1, 2, 3, 4, 5, 6, 7}, SdoRequest::download_segment(true, seven, true)},
        SdoEncodeCase{"toggled segment of 3", {0x18, 1, 2, 3, 0, 0, 0, 0},
                   SdoRequest::download_segment(true, std::span(seven).first(3), false)},
        SdoEncodeCase{"segment filler not sent", {0x0B, 1, 2, 0, 0, 0, 0, 0},
                   SdoRequest{SdoRequest::DownloadSegment{false, 2, seven, true}}},
        SdoEncodeCase{"expedited 2 bytes", {0x2B, 0x00, 0x20, 0x03, 0xAA, 0xBB, 0, 0},
                   SdoRequest::download_expedited(0x2000, 3, std::array<std::uint8_t, 2>{0xAA, 0xBB})},
        SdoEncodeCase{"expedited len 0 reads as 4 zero bytes", {0x23, 0x00, 0x20, 0x03, 0, 0, 0, 0},
                   SdoRequest{SdoRequest::DownloadInitiate{0x2000, 3, {Transmission::Expedited{{9, 9, 9, 9}, 0}}}}},
        SdoEncodeCase{"expedited without size", {0x22, 0x00, 0x20, 0x03, 9, 8, 7, 6},
                   SdoRequest{SdoRequest::DownloadInitiate{0x2000, 3, {Transmission::Expedited{{9, 8, 7, 6}, std::nullopt}}}}},
        SdoEncodeCase{"segmented", {0x21, 0x00, 0x20, 0x03, 0x10, 0x27, 0, 0}, SdoRequest::download_segmented(0x2000, 3, 10000)},
        SdoEncodeCase{"upload", {0x40, 0x18, 0x10, 0x04, 0, 0, 0, 0}, SdoRequest::upload(0x1018, 4)},
        SdoEncodeCase{"upload segment", {0x70, 0, 0, 0, 0, 0, 0, 0}, SdoRequest::upload_segment(true)},
        SdoEncodeCase{"block download with crc and size", {0xC6, 0x00, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12},
                   SdoRequest{SdoRequest::BlockDownloadInitiate{true, 0x12345678, 0x1000, 0}}},
        SdoEncodeCase{"block download with crc, no size", {0xC4, 0x00, 0x10, 0x00, 0, 0, 0, 0},
                   SdoRequest{SdoRequest::BlockDownloadInitiate{true, std::nullopt, 0x1000, 0}}},
        SdoEncodeCase{"block download end", {0xCD, 0xEF, 0xBE, 0, 0, 0, 0, 0}, SdoRequest{SdoRequest::BlockDownloadEnd{3, 0xBEEF}}},
        SdoEncodeCase{"last block segment", {0x85, 1, 2, 3, 4, 5, 6, 7},
                   SdoRequest{SdoRequest::BlockDownloadSubblock{BlockSublock{false, 5, seven}}}},
        SdoEncodeCase{"unknown abort code kept", {0x80, 0x00, 0x10, 0x00, 0x44, 0x00, 0x04, 0x06},
                   SdoRequest::abort(0x1000, 0, AbortCode::from_code(0x06040044))},
        SdoEncodeCase{"raw", {0, 0, 0, 0, 0, 0, 0, 0}, SdoRequest{SdoRequest::Raw{}}}));

TEST(SdoEncodeResponse, MirrorsTheRequestLayouts) {
  EXPECT_EQ(encode_response(SdoResponse::upload_expedited(0x1000, 1, std::array<std::uint8_t, 2>{0x2A, 0})),
            (SdoFrameBytes{0x4B, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode_response(SdoResponse::upload_segmented(0x1008, 0, 12)), (SdoFrameBytes{0x41, 0x08, 0x10, 0, 12, 0, 0, 0}));
  // The form with neither the expedited nor the size bit. Its last four bytes have to be zero,
  // since the decoder turns 0x40 with a reserved byte set into Raw; the round trip below confirms
  // the result is still recognized.
  const SdoResponse unsized{SdoResponse::UploadInitiate{0x1008, 0, {Transmission::SegmentedUnsized{}}}};
  EXPECT_EQ(encode_response(unsized), (SdoFrameBytes{0x40, 0x08, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_response(encode_response(unsized)), unsized);
  // The last argument has the opposite sense to that of the request's download_segment: here false
  // means no more segments follow and sets bit 0, where the request passes true for that.
  EXPECT_EQ(encode_response(SdoResponse::upload_segment(false, std::span(seven).first(2), false)),
            (SdoFrameBytes{0x0B, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_response(SdoResponse::download_initiate(0x1000, 0)), (SdoFrameBytes{0x60, 0x00, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_response(SdoResponse::download_segment(true)), (SdoFrameBytes{0x30, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_response(SdoResponse{SdoResponse::BlockUploadInitiate{true, 0x100, 0x1000, 0}}),
            (SdoFrameBytes{0xC6, 0x00, 0x10, 0x00, 0x00, 0x01, 0, 0}));
  EXPECT_EQ(encode_response(SdoResponse{SdoResponse::BlockUploadEnd{3, 0xBEEF}}), (SdoFrameBytes{0xCD, 0xEF, 0xBE, 0, 0, 0, 0, 0}));
  // Checked in the encode direction only: the first byte is just the sequence number 1, so nothing
  // in the frame tells a decoder that it is a sub-block.
  EXPECT_EQ(encode_response(SdoResponse{SdoResponse::BlockUploadSubblock{BlockSublock{true, 1, seven}}}),
            (SdoFrameBytes{0x01, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SdoBlockMessages, DecodeBackToTheSameValue) {
  // The field order differs between the block initiates: the download takes the CRC flag, size,
  // index and subindex, the upload the CRC flag, index, subindex, block size and pst. Both a
  // present and an absent size are covered.
  for (const SdoRequest& r : {SdoRequest{SdoRequest::BlockDownloadInitiate{true, 0x12345678, 0x1000, 0}},
                              SdoRequest{SdoRequest::BlockDownloadInitiate{false, std::nullopt, 0x1F50, 1}},
                              SdoRequest{SdoRequest::BlockDownloadEnd{3, 0xBEEF}},
                              SdoRequest{SdoRequest::BlockUploadInitiate{true, 0x1000, 0, 127, 10}}}) {
    // Compares the message values themselves; the text is built only to explain a failure.
    EXPECT_EQ(decode_request(encode_request(r)), r) << fmt::format("{}", r);
  }
}

TEST(AbortCode, FromCodeAndCodeAreInverses) {
  using K = AbortCode::Kind;
  // Every named kind maps to a code that maps back to it.
  for (int k = 1; k <= static_cast<int>(K::NoDataAvailable); ++k) {
    // The loop counts from 1 to NoDataAvailable, so it relies on the named kinds being contiguous
    // and ending there. A kind added after NoDataAvailable would not be visited unless the bound
    // moves with it.
    const AbortCode named{static_cast<K>(k)};
    EXPECT_EQ(named.kind(), static_cast<K>(k));
    // Also catches two kinds sharing one code, because from_code could return only one of them.
    EXPECT_EQ(AbortCode::from_code(named.code()), named);
    EXPECT_NE(named.name(), "UnknownError");
  }
  // Literal codes anchor the table: the loop above would still pass if two kinds had their codes
  // swapped consistently in both directions.
  EXPECT_EQ(AbortCode(K::ObjectNotExists).code(), 0x06020000u);
  EXPECT_EQ(AbortCode(K::DataCannotBeTransferedPresentState).code(), 0x08000022u);
  EXPECT_EQ(AbortCode::from_code(0x05040000).kind(), K::SDOTimeout);
  // Gaps of the table keep their code.
  for (std::uint32_t code : {0x06040044u, 0x06040045u, 0x06040046u, 0u, 0xFFFFFFFFu}) {
    const auto a = AbortCode::from_code(code);
    EXPECT_EQ(a.kind(), K::UnknownError);
    // The original number must survive, not just the kind, so that an abort with an unlisted code
    // can be encoded again with the same four bytes.
    EXPECT_EQ(a.code(), code);
  }
}

}  // namespace
}  // namespace canopen
