// Property checks over generated frames: every decoded message encodes back to its frame (up to the
// filler bytes the decoded fields ignore), and every decoded SDO message back to its 8 bytes.

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canopen/message.hpp"

namespace canopen {
namespace {

constexpr int frame_count = 200'000;

// Command specifiers of the two LSS directions and how many bytes after byte 0 carry payload.
const std::map<std::uint8_t, std::size_t> lss_request_payload{
    {0x04, 1}, {0x40, 4}, {0x41, 4}, {0x42, 4}, {0x43, 4}, {0x11, 1}, {0x13, 2}, {0x15, 2}, {0x17, 0}, {0x5A, 0}, {0x5B, 0},
    {0x5C, 0}, {0x5D, 0}, {0x5E, 0}, {0x46, 4}, {0x47, 4}, {0x48, 4}, {0x49, 4}, {0x4A, 4}, {0x4B, 4}, {0x4C, 0}};
const std::map<std::uint8_t, std::size_t> lss_response_payload{
    {0x44, 0}, {0x11, 2}, {0x13, 2}, {0x17, 2}, {0x5A, 4}, {0x5B, 4}, {0x5C, 4}, {0x5D, 4}, {0x5E, 1}, {0x4F, 0}, {0x50, 0}};

// Frames biased towards what decodes: the lengths and first bytes each function expects, with
// random identifiers, node ids and content, plus a share of wholly random frames.
class FrameGenerator {
 public:
  explicit FrameGenerator(std::uint32_t seed) : rng_(seed) {}

  drivers::CanFrame next() {
    drivers::CanFrame f;
    for (auto& b : f.data) b = byte();
    const auto pick = below(10);
    if (pick < 2) {
      f.id = id_below(0x800);
      f.len = below(9);
    } else if (pick < 4) {  // LSS with a known or random command specifier
      const bool request = below(2) == 0;
      f.id = request ? 0x7E5 : 0x7E4;
      f.len = below(8) == 0 ? below(9) : 8;
      const auto& table = request ? lss_request_payload : lss_response_payload;
      if (below(8) != 0) f.data[0] = std::next(table.begin(), static_cast<long>(below(table.size())))->first;
      if (below(2) == 0) std::fill(f.data.begin() + 1, f.data.end(), 0);
    } else {  // a function code with the length it expects most of the time
      const std::uint32_t fc = id_below(16);
      f.id = (fc << 7) | id_below(0x80);
      static constexpr std::size_t expected_len[16] = {2, 1, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 1, 8};
      f.len = below(4) == 0 ? below(9) : expected_len[fc];
      if (fc == 0 && below(2) == 0) f.data[0] = std::array<std::uint8_t, 5>{1, 2, 0x80, 0x81, 0x82}[below(5)];
      if (fc == 0) f.data[1] = static_cast<std::uint8_t>(below(130));
      if (fc == 1 && below(2) == 0) f.id = 0x080;
      if (fc == 2 && below(2) == 0) f.data[3] &= 0x0F;
      if (fc == 14) f.data[0] = std::array<std::uint8_t, 5>{0, 4, 5, 0x7F, 0x85}[below(5)];
    }
    // Frames from drivers have zeros past the length.
    std::fill(f.data.begin() + static_cast<long>(f.len), f.data.end(), 0);
    return f;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint32_t id_below(std::uint32_t n) { return static_cast<std::uint32_t>(below(n)); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
  std::mt19937 rng_;
};

// The frame that the decoded message must encode to: the same, except the identifier bits that
// NMT and TIME do not look at and the LSS bytes that carry no payload.
drivers::CanFrame expected_encoding(drivers::CanFrame f) {
  const auto fc = (f.id >> 7) & 0xF;
  if (f.id == 0x7E4 || f.id == 0x7E5) {
    const auto& table = f.id == 0x7E5 ? lss_request_payload : lss_response_payload;
    const std::size_t payload = table.at(f.data[0]);
    std::fill(f.data.begin() + 1 + static_cast<long>(payload), f.data.end(), 0);
    if (f.id == 0x7E5 && f.data[0] == 0x04) f.data[1] = f.data[1] != 0 ? 1 : 0;
  } else if (fc == 0) {
    f.id = 0x000;
  } else if (fc == 2) {
    f.id = 0x100;
  }
  return f;
}

std::string hex(const drivers::CanFrame& f) {
  return fmt::format("{:03X} [{}] {:02X}", f.id, f.len, fmt::join(f.payload(), " "));
}

TEST(RoundTrip, EveryDecodedFrameEncodesBack) {
  FrameGenerator gen(20240301);
  std::set<std::size_t> broadcast_kinds, node_kinds;  // variant indices the run reached
  int decoded_count = 0;
  for (int i = 0; i < frame_count; ++i) {
    const drivers::CanFrame f = gen.next();
    const auto m = decode(f);
    if (!m) continue;
    ++decoded_count;
    if (const auto* b = std::get_if<CanOpenMessage::Broadcast>(&m->value)) broadcast_kinds.insert(b->message.value.index());
    if (const auto* n = std::get_if<CanOpenMessage::Node>(&m->value)) node_kinds.insert(n->message.value.index());
    const auto encoded = encode(*m);
    if (m->node_id() == 0) {  // decodes (the low 7 bits as they are) but addresses no node
      ASSERT_FALSE(encoded) << hex(f);
      ASSERT_EQ(encoded.error(), (CanOpenError{CanOpenError::Kind::InvalidNodeId, 0}));
      continue;
    }
    ASSERT_TRUE(encoded) << hex(f) << " -> " << fmt::format("{}", encoded.error());
    const drivers::CanFrame back = *encoded;
    ASSERT_EQ(back, expected_encoding(f)) << hex(f) << " -> " << fmt::format("{}", *m) << " -> " << hex(back);
    const auto again = decode(back);
    ASSERT_TRUE(again) << hex(back);
    ASSERT_EQ(*again, *m) << hex(f);
  }
  EXPECT_GT(decoded_count, frame_count / 3);
  // Every broadcast and node message kind was produced (LSS and SDO variants: see below).
  EXPECT_EQ(broadcast_kinds.size(), std::variant_size_v<BroadcastMessage::Value>);
  EXPECT_EQ(node_kinds.size(), std::variant_size_v<NodeMessage::Value>);
}

TEST(RoundTrip, EveryLssVariantIsReached) {
  FrameGenerator gen(7);
  std::set<std::size_t> requests, responses;
  for (int i = 0; i < frame_count / 4; ++i) {
    const auto m = decode(gen.next());
    if (!m) continue;
    if (const auto* r = m->as<BroadcastMessage::LssRequest>()) requests.insert(r->request.value.index());
    if (const auto* r = m->as<BroadcastMessage::LssResponse>()) responses.insert(r->response.value.index());
  }
  EXPECT_EQ(requests.size(), std::variant_size_v<LssRequest::Value>);
  EXPECT_EQ(responses.size(), std::variant_size_v<LssResponse::Value>);
}

// SDO bytes biased towards each command specifier with the zero bytes the decoders ask for.
SdoFrameBytes sdo_bytes(std::mt19937& rng) {
  std::uniform_int_distribution<int> b(0, 255);
  SdoFrameBytes out{};
  for (auto& x : out) x = static_cast<std::uint8_t>(b(rng));
  const int zero_from = std::uniform_int_distribution<int>(1, 8)(rng);
  for (int i = zero_from; i < 8; ++i) out[static_cast<std::size_t>(i)] = 0;
  return out;
}

// Decoded SDO messages (other than Raw) encode to bytes that decode to the same message, and
// those bytes are canonical: encoding what they decode to gives them again. Segment and initiate
// messages may lose filler bytes and the unused n bits; everything else comes back byte for byte.
template <typename Message, typename Decode, typename Encode>
void check_sdo_round_trip(Decode dec, Encode enc, std::size_t variants_expected) {
  std::mt19937 rng(99);
  std::set<std::size_t> seen;
  for (int i = 0; i < frame_count; ++i) {
    const SdoFrameBytes bytes = sdo_bytes(rng);
    const Message m = dec(bytes);
    if (m.template is<typename Message::Raw>()) continue;
    seen.insert(m.value.index());
    const SdoFrameBytes back = enc(m);
    ASSERT_EQ(dec(back), m) << fmt::format("{} -> {}", fmt::join(bytes, " "), m);
    ASSERT_EQ(enc(dec(back)), back);
    const bool lossy = m.template is<typename Message::DownloadSegment>() ||
                       m.template is<typename Message::UploadSegment>() ||
                       m.template is<typename Message::DownloadInitiate>() ||
                       m.template is<typename Message::UploadInitiate>();
    if (!lossy) {
      ASSERT_EQ(back, bytes) << fmt::format("{}", m);
    }
  }
  EXPECT_EQ(seen.size(), variants_expected);
}

TEST(RoundTrip, SdoRequestsEncodeBack) {
  // Neither Raw nor BlockDownloadSubblock (no command specifier) comes out of decoding.
  check_sdo_round_trip<SdoRequest>([](const SdoFrameBytes& b) { return decode_request(b); },
                                   [](const SdoRequest& m) { return encode_request(m); },
                                   std::variant_size_v<SdoRequest::Value> - 2);
}

TEST(RoundTrip, SdoResponsesEncodeBack) {
  // Neither Raw nor BlockUploadSubblock (no command specifier) comes out of decoding.
  check_sdo_round_trip<SdoResponse>([](const SdoFrameBytes& b) { return decode_response(b); },
                                    [](const SdoResponse& m) { return encode_response(m); },
                                    std::variant_size_v<SdoResponse::Value> - 2);
}

}  // namespace
}  // namespace canopen
