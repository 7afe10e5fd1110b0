/*
 * Converts SDO requests and responses to and from their eight frame bytes, and maps abort codes to
 * kinds and names. The factory functions build message values, the encoders visit the active
 * alternative and fill a zeroed frame, and the decoders branch on the top three bits of byte 0.
 * Small shared helpers handle the index, transfer sizes and segments for both directions. Decoding
 * does not fail: a frame that breaks the rules for its command comes back as Raw. No transfer
 * state is kept here, so toggle bits, sequence numbers and remaining sizes are up to the caller.
 */
#include "canopen/sdo.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace canopen {

namespace {

using Kind = AbortCode::Kind;

// One row tying a kind to its wire code and printed name, so that both directions of the lookup
// share a single source.
struct AbortEntry {
  Kind kind;
  std::uint32_t code;
  std::string_view name;
};

// Ordered like AbortCode::Kind (entry i describes kind i + 1).
constexpr std::array<AbortEntry, 31> abort_table{{
    {Kind::ToggleBit, 0x05030000, "ToggleBit"},
    {Kind::SDOTimeout, 0x05040000, "SDOTimeout"},
    {Kind::CommandSpecifier, 0x05040001, "CommandSpecifier"},
    {Kind::InvalidBlockSize, 0x05040002, "InvalidBlockSize"},
    {Kind::InvalidSequenceNumber, 0x05040003, "InvalidSequenceNumber"},
    {Kind::CRCError, 0x05040004, "CRCError"},
    {Kind::OutOfMemory, 0x05040005, "OutOfMemory"},
    {Kind::UnsupportedAccess, 0x06010000, "UnsupportedAccess"},
    {Kind::AttemptReadWriteOnly, 0x06010001, "AttemptReadWriteOnly"},
    {Kind::AttemptWriteReadOnly, 0x06010002, "AttemptWriteReadOnly"},
    {Kind::ObjectNotExists, 0x06020000, "ObjectNotExists"},
    {Kind::ObjectNotMappedPDO, 0x06040041, "ObjectNotMappedPDO"},
    {Kind::PDOMapLengthExceed, 0x06040042, "PDOMapLengthExceed"},
    {Kind::GeneralParamIncompatibility, 0x06040043, "GeneralParamIncompatibility"},
    {Kind::GeneralInternalIncompatibility, 0x06040047, "GeneralInternalIncompatibility"},
    {Kind::AccessFailedHW, 0x06060000, "AccessFailedHW"},
    {Kind::DataLengthMismatch, 0x06070010, "DataLengthMismatch"},
    {Kind::DataLengthTooHigh, 0x06070012, "DataLengthTooHigh"},
    {Kind::DataLengthTooLow, 0x06070013, "DataLengthTooLow"},
    {Kind::SubindexNotExists, 0x06090011, "SubindexNotExists"},
    {Kind::InvalidValueParameter, 0x06090030, "InvalidValueParameter"},
    {Kind::ValueTooHigh, 0x06090031, "ValueTooHigh"},
    {Kind::ValueTooLow, 0x06090032, "ValueTooLow"},
    {Kind::MaxValueLessThanMinimum, 0x06090036, "MaxValueLessThanMinimum"},
    {Kind::ResourceNotAvailable, 0x060A0023, "ResourceNotAvailable"},
    {Kind::GeneralError, 0x08000000, "GeneralError"},
    {Kind::DataCannotBeTransfered, 0x08000020, "DataCannotBeTransfered"},
    {Kind::DataCannotBeTransferedLocalControl, 0x08000021, "DataCannotBeTransferedLocalControl"},
    {Kind::DataCannotBeTransferedPresentState, 0x08000022, "DataCannotBeTransferedPresentState"},
    {Kind::ObjectDynamicFail, 0x08000023, "ObjectDynamicFail"},
    {Kind::NoDataAvailable, 0x08000024, "NoDataAvailable"},
}};

// Guards the constructor of AbortCode, which reaches a row by kind - 1 without searching. A row
// out of place fails the build; the codes and names themselves are not compared with anything.
constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < abort_table.size(); ++i) {
    if (static_cast<std::size_t>(abort_table[i].kind) != i + 1) return false;
  }
  return true;
}
static_assert(table_in_kind_order());

// Searches by wire code, which has gaps and so cannot be an index. The result points into the
// static table and stays valid; nullptr means the code is not listed.
const AbortEntry* find_code(std::uint32_t code) noexcept {
  const auto* it = std::find_if(abort_table.begin(), abort_table.end(), [&](const AbortEntry& e) { return e.code == code; });
  return it == abort_table.end() ? nullptr : it;
}

// Bytes 0x34, 0x12 give 0x1234. The pointer must have two readable bytes, four for le32.
std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Puts a flag at a bit position: bit(true, 4) is 0x10, and false gives 0 at any position.
std::uint8_t bit(bool b, int pos) noexcept { return static_cast<std::uint8_t>(static_cast<unsigned>(b) << pos); }

// Both ends are included, so zero(b, 4, 7) tests four bytes. The decoders use it to refuse frames
// whose reserved bytes carry something.
bool zero(std::span<const std::uint8_t, 8> b, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i <= to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Index 0x1017 with subindex 2 fills bytes 1 to 3 with 0x17, 0x10, 0x02. Byte 0 is left to the
// caller.
void put_multiplexer(SdoFrameBytes& out, std::uint16_t index, std::uint8_t subindex) noexcept {
  put16(&out[1], index);
  out[3] = subindex;
}

// Byte 0 low bits and bytes 4..7 of an initiate message carrying `t` (ccs/scs bits not included).
void put_transmission(SdoFrameBytes& out, const Transmission& t) noexcept {
  // The flags are OR-ed into byte 0, so the command specifier must already be there; assigning it
  // later would erase them.
  if (const auto* s = std::get_if<Transmission::Segmented>(&t.value)) {
    out[0] |= 0x01;
    put32(&out[4], s->size);
    return;
  }
  if (std::holds_alternative<Transmission::SegmentedUnsized>(t.value)) return;  // neither e nor s
  const auto& e = std::get<Transmission::Expedited>(t.value);
  // A known length sets both the expedited and the size flag, and bits 2 and 3 count the unused
  // bytes.
  if (e.len) {
    assert(*e.len <= 4 && "expedited transfer of more than 4 bytes");
    const unsigned k = std::min<unsigned>(*e.len, 4);
    // Two bytes leave two unused: (2 << 2) | 0x03 is 0x0B, and with the download specifier 0x20
    // the byte becomes 0x2B.
    out[0] |= static_cast<std::uint8_t>(0x03 | (((4 - k) & 3) << 2));
    std::copy_n(e.data.begin(), k, &out[4]);
  } else {
    // Without a length, the expedited flag stands alone and four bytes are copied, so the receiver
    // has to know the size from the object.
    out[0] |= 0x02;
    std::copy_n(e.data.begin(), 4, &out[4]);
  }
}

// The transmission of an initiate message, nothing when neither e nor s is set.
std::optional<Transmission> read_transmission(std::span<const std::uint8_t, 8> b) noexcept {
  const unsigned n = (b[0] >> 2) & 3;
  const bool e = (b[0] & 0x02) != 0;
  const bool s = (b[0] & 0x01) != 0;
  // Bits 2 and 3 hold 0 to 3 unused bytes, so between one and four bytes are read and the copy
  // stays inside the frame.
  const unsigned count = 4 - n;
  // The expedited flag is tested first because the size flag means something else beside it: then
  // it says that the unused count is valid, alone it says that bytes 4 to 7 hold the total size.
  if (e) {
    Transmission::Expedited x;
    std::copy_n(&b[4], count, x.data.begin());
    // Left empty without the size flag, which lets the encoder reproduce a frame with no stated
    // length.
    if (s) x.len = static_cast<std::uint8_t>(count);
    return Transmission{x};
  }
  if (s) {
    std::uint32_t size = 0;
    // Little-endian over count bytes: 0x0A, 0x00, 0x00, 0x00 gives a size of 10.
    for (unsigned i = 0; i < count; ++i) size |= static_cast<std::uint32_t>(b[4 + i]) << (8 * i);
    return Transmission{Transmission::Segmented{size}};
  }
  // Means different things per direction: decode_request turns it into Raw, while decode_response
  // may still accept it as an upload of unstated size.
  return std::nullopt;
}

// Segment byte 0 (without the specifier bits) and bytes 1..7.
void put_segment(SdoFrameBytes& out, bool toggle, std::uint8_t len, const std::array<std::uint8_t, 7>& data,
                 bool last_bit) noexcept {
  // Debug builds stop on a longer segment; otherwise the length is cut to 7, which also keeps 7 -
  // k from wrapping around.
  assert(len <= 7 && "segment of more than 7 bytes");
  const unsigned k = std::min<unsigned>(len, 7);
  // Five bytes with toggle and last bit set give 0x10 | (2 << 1) | 0x01 = 0x15. Segment data has
  // specifier 0 in both directions, so nothing needs to be added for it.
  out[0] |= static_cast<std::uint8_t>(bit(toggle, 4) | ((7 - k) << 1) | bit(last_bit, 0));
  std::copy_n(data.begin(), k, &out[1]);
}

// Reverses the unused count: 0x15 has 2 in bits 1 to 3, so 5 bytes are used. The result lies in 0
// to 7, which segment_data relies on for its copy.
std::uint8_t segment_len(std::uint8_t b0) noexcept { return static_cast<std::uint8_t>(7 - ((b0 >> 1) & 7)); }

std::array<std::uint8_t, 7> segment_data(std::span<const std::uint8_t, 8> b, std::uint8_t len) noexcept {
  // Zero-filled, so bytes past len do not carry over what the frame had there.
  std::array<std::uint8_t, 7> d{};
  std::copy_n(&b[1], len, d.begin());
  return d;
}

void put_sublock(SdoFrameBytes& out, const BlockSublock& s) noexcept {
  // Bit 7 marks the last segment and the sequence number takes the rest, so seq_no must stay
  // within 0 to 127. There is no command specifier: a frame with sequence number 1 starts with
  // 0x01 and would decode as an ordinary segment. Whoever receives a block has to know that one is
  // running.
  out[0] = static_cast<std::uint8_t>(s.seq_no | (s.more_segments ? 0 : 0x80));
  std::copy(s.seg_data.begin(), s.seg_data.end(), &out[1]);
}

// Joins the lambdas into one callable for std::visit. None of them is generic, so an alternative
// without a matching lambda does not compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// UnknownError has no row and gets code 0. Any other kind must be in the table: kind value 1 reads
// row 0, 0x05030000.
AbortCode::AbortCode(Kind kind) noexcept
    : code_(kind == Kind::UnknownError ? 0 : abort_table[static_cast<std::size_t>(kind) - 1].code) {}

// Looked up from the code on each call and not stored, so an unlisted code keeps its number while
// its kind is UnknownError.
AbortCode::Kind AbortCode::kind() const noexcept {
  const auto* e = find_code(code_);
  return e != nullptr ? e->kind : Kind::UnknownError;
}

std::string_view AbortCode::name() const noexcept {
  const auto* e = find_code(code_);
  return e != nullptr ? e->name : "UnknownError";
}

// Takes at most four bytes and drops the rest. The length is set even when all four are used, so
// the encoded frame states it.
Transmission Transmission::expedited(std::span<const std::uint8_t> bytes) noexcept {
  Expedited e;
  const std::size_t k = std::min<std::size_t>(bytes.size(), 4);
  std::copy_n(bytes.begin(), k, e.data.begin());
  e.len = static_cast<std::uint8_t>(k);
  return {e};
}

SdoRequest SdoRequest::upload(std::uint16_t index, std::uint8_t subindex) noexcept {
  return {UploadInitiate{index, subindex}};
}
SdoRequest SdoRequest::download_expedited(std::uint16_t index, std::uint8_t subindex,
                                          std::span<const std::uint8_t> bytes) noexcept {
  // The limit is checked here because expedited would shorten a longer value without notice; with
  // asserts disabled, that shortening is what happens.
  assert(bytes.size() <= 4);
  return {DownloadInitiate{index, subindex, Transmission::expedited(bytes)}};
}
// Announces the total byte count only; the data follows in download_segment messages.
SdoRequest SdoRequest::download_segmented(std::uint16_t index, std::uint8_t subindex, std::uint32_t total) noexcept {
  return {DownloadInitiate{index, subindex, Transmission::segmented(total)}};
}
// The caller flips toggle_bit from one segment to the next, starting with false as CANopen
// requires, and sets no_more_segments on the last one.
SdoRequest SdoRequest::download_segment(bool toggle_bit, std::span<const std::uint8_t> bytes,
                                        bool no_more_segments) noexcept {
  assert(bytes.size() <= 7);
  DownloadSegment s;
  s.toggle_bit = toggle_bit;
  s.len = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 7));
  std::copy_n(bytes.begin(), s.len, s.data.begin());
  s.no_more_segments = no_more_segments;
  return {s};
}
SdoRequest SdoRequest::upload_segment(bool toggle_bit) noexcept { return {UploadSegment{toggle_bit}}; }
SdoRequest SdoRequest::abort(std::uint16_t index, std::uint8_t subindex, AbortCode reason) noexcept {
  return {Abort{index, subindex, reason}};
}

SdoResponse SdoResponse::upload_expedited(std::uint16_t index, std::uint8_t subindex,
                                          std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() <= 4);
  return {UploadInitiate{index, subindex, Transmission::expedited(bytes)}};
}
SdoResponse SdoResponse::upload_segmented(std::uint16_t index, std::uint8_t subindex, std::uint32_t total) noexcept {
  return {UploadInitiate{index, subindex, Transmission::segmented(total)}};
}
// The flag has the opposite sense to the one in download_segment: true means that data remains.
// The encoder inverts it, because the wire bit marks the end in both directions.
SdoResponse SdoResponse::upload_segment(bool toggle_bit, std::span<const std::uint8_t> bytes,
                                        bool more_segments) noexcept {
  assert(bytes.size() <= 7);
  UploadSegment s;
  s.toggle_bit = toggle_bit;
  s.len = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 7));
  std::copy_n(bytes.begin(), s.len, s.data.begin());
  s.more_segments = more_segments;
  return {s};
}
SdoResponse SdoResponse::download_initiate(std::uint16_t index, std::uint8_t subindex) noexcept {
  return {DownloadInitiate{index, subindex}};
}
SdoResponse SdoResponse::download_segment(bool toggle_bit) noexcept { return {DownloadSegment{toggle_bit}}; }
SdoResponse SdoResponse::abort(std::uint16_t index, std::uint8_t subindex, AbortCode reason) noexcept {
  return {Abort{index, subindex, reason}};
}

SdoFrameBytes encode_request(const SdoRequest& request) noexcept {
  using R = SdoRequest;
  // Starts zeroed, so bytes that a command does not set go out as 0, which the decoders here
  // require of reserved bytes. A Raw request therefore encodes to eight zeros; its real bytes are
  // not part of it.
  SdoFrameBytes out{};
  std::visit(Overloaded{
                 [&](const R::DownloadInitiate& m) {
                   // Assigned before put_transmission, which adds its flags to this byte.
                   out[0] = 0x20;
                   put_multiplexer(out, m.index, m.subindex);
                   put_transmission(out, m.transmition);
                 },
                 [&](const R::DownloadSegment& m) { put_segment(out, m.toggle_bit, m.len, m.data, m.no_more_segments); },
                 [&](const R::UploadInitiate& m) {
                   out[0] = 0x40;
                   put_multiplexer(out, m.index, m.subindex);
                 },
                 [&](const R::UploadSegment& m) { out[0] = static_cast<std::uint8_t>(0x60 | bit(m.toggle_bit, 4)); },
                 [&](const R::BlockDownloadInitiate& m) {
                   // With CRC and a known size this is 0xC0 | 0x04 | 0x02 = 0xC6. Without a size,
                   // bit 1 and bytes 4 to 7 stay 0.
                   out[0] = static_cast<std::uint8_t>(0xC0 | bit(m.crc, 2) | bit(m.size.has_value(), 1));
                   put_multiplexer(out, m.index, m.subindex);
                   if (m.size) put32(&out[4], *m.size);
                 },
                 [&](const R::BlockDownloadSubblock& m) { put_sublock(out, m.sublock); },
                 [&](const R::BlockDownloadEnd& m) {
                   // n counts the bytes of the last segment that hold no data and takes bits 2 to
                   // 4: n = 3 gives 0xC1 | 0x0C = 0xCD. The CRC follows directly in bytes 1 and 2,
                   // as this command has no index.
                   out[0] = static_cast<std::uint8_t>(0xC1 | ((m.n & 7) << 2));
                   put16(&out[1], m.crc);
                 },
                 [&](const R::BlockUploadInitiate& m) {
                   out[0] = static_cast<std::uint8_t>(0xA0 | bit(m.crc, 2));
                   put_multiplexer(out, m.index, m.subindex);
                   out[4] = m.blk_size;
                   out[5] = m.pst;
                 },
                 [&](const R::BlockUploadStart&) { out[0] = 0xA3; },
                 [&](const R::BlockUploadSubblock& m) {
                   // The low two bits tell the block upload commands apart: 0 initiates, 1 ends, 2
                   // acknowledges a block and 3 starts the transfer.
                   out[0] = 0xA2;
                   out[1] = m.ack_seq;
                   out[2] = m.blk_size;
                 },
                 [&](const R::BlockUploadEnd&) { out[0] = 0xA1; },
                 [&](const R::Abort& m) {
                   out[0] = 0x80;
                   put_multiplexer(out, m.index, m.subindex);
                   put32(&out[4], m.reason.code());
                 },
                 [&](const R::Raw&) {},
             },
             request.value);
  return out;
}

// The specifiers are numbered separately for responses: 0x60 confirms a download here but asks for
// an upload segment in a request. The frame bytes alone do not show the direction.
SdoFrameBytes encode_response(const SdoResponse& response) noexcept {
  using R = SdoResponse;
  SdoFrameBytes out{};
  std::visit(Overloaded{
                 [&](const R::DownloadInitiate& m) {
                   out[0] = 0x60;
                   put_multiplexer(out, m.index, m.subindex);
                 },
                 [&](const R::DownloadSegment& m) { out[0] = static_cast<std::uint8_t>(0x20 | bit(m.toggle_bit, 4)); },
                 [&](const R::UploadInitiate& m) {
                   out[0] = 0x40;
                   put_multiplexer(out, m.index, m.subindex);
                   // Also covers an upload of unstated size, for which no flag is added and byte 0
                   // stays 0x40.
                   put_transmission(out, m.transmition);
                 },
                 [&](const R::UploadSegment& m) { put_segment(out, m.toggle_bit, m.len, m.data, !m.more_segments); },
                 [&](const R::BlockDownloadInitiate& m) {
                   out[0] = static_cast<std::uint8_t>(0xA0 | bit(m.crc, 2));
                   put_multiplexer(out, m.index, m.subindex);
                   out[4] = m.blk_size;
                 },
                 [&](const R::BlockDownloadSubblock& m) {
                   out[0] = 0xA2;
                   out[1] = m.ack_seq;
                   out[2] = m.blk_size;
                 },
                 [&](const R::BlockDownloadEnd&) { out[0] = 0xA1; },
                 [&](const R::BlockUploadInitiate& m) {
                   out[0] = static_cast<std::uint8_t>(0xC0 | bit(m.crc, 2) | bit(m.size.has_value(), 1));
                   put_multiplexer(out, m.index, m.subindex);
                   if (m.size) put32(&out[4], *m.size);
                 },
                 [&](const R::BlockUploadSubblock& m) { put_sublock(out, m.sublock); },
                 [&](const R::BlockUploadEnd& m) {
                   // Same layout as the end of a block download request, since here the server is
                   // the side that sent the data.
                   out[0] = static_cast<std::uint8_t>(0xC1 | ((m.n & 7) << 2));
                   put16(&out[1], m.crc);
                 },
                 [&](const R::Abort& m) {
                   out[0] = 0x80;
                   put_multiplexer(out, m.index, m.subindex);
                   put32(&out[4], m.reason.code());
                 },
                 [&](const R::Raw&) {},
             },
             response.value);
  return out;
}

// Bits 5 to 7 of byte 0 choose the command, and its remaining bits and reserved bytes are then
// checked. A case that breaks out, or an unused specifier, ends in Raw.
SdoRequest decode_request(std::span<const std::uint8_t, 8> b) noexcept {
  using R = SdoRequest;
  const std::uint8_t b0 = b[0];
  const std::uint16_t index = le16(&b[1]);
  const std::uint8_t subindex = b[3];
  switch (b0 >> 5) {
    case 0: {
      const std::uint8_t len = segment_len(b0);
      // Every value of the low five bits is valid here, so this case always succeeds. Bytes past
      // len are not checked.
      return {R::DownloadSegment{(b0 & 0x10) != 0, len, segment_data(b, len), (b0 & 0x01) != 0}};
    }
    case 1: {
      // Bit 4 is reserved in an initiate message, so 0x33 becomes Raw while 0x23 is accepted with
      // four data bytes.
      if ((b0 & 0x10) != 0) break;
      if (auto t = read_transmission(b)) return {R::DownloadInitiate{index, subindex, *t}};
      break;
    }
    case 2:
      if ((b0 & 0x1F) == 0 && zero(b, 4, 7)) return {R::UploadInitiate{index, subindex}};
      break;
    case 3:
      // Bit 4 is the toggle and may be set, so 0x60 and 0x70 both pass.
      if ((b0 & 0x0F) == 0 && zero(b, 1, 7)) return {R::UploadSegment{(b0 & 0x10) != 0}};
      break;
    case 4:
      // The abort code is kept as it came, listed or not, so an unknown reason does not turn the
      // frame into Raw.
      if ((b0 & 0x1F) == 0) return {R::Abort{index, subindex, AbortCode::from_code(le32(&b[4]))}};
      break;
    case 5: {
      // Bits 2 to 4 are reserved for end, start and acknowledge. Initiate is let through because
      // its bit 2 is the CRC flag; its own case checks bits 3 and 4.
      if ((b0 & 0x1C) != 0 && (b0 & 3) != 0) break;
      switch (b0 & 3) {
        case 0:
          if ((b0 & 0x18) == 0 && zero(b, 6, 7)) return {R::BlockUploadInitiate{(b0 & 0x04) != 0, index, subindex, b[4], b[5]}};
          break;
        case 1:
          if (zero(b, 1, 7)) return {R::BlockUploadEnd{}};
          break;
        case 2:
          if (zero(b, 3, 7)) return {R::BlockUploadSubblock{b[1], b[2]}};
          break;
        default:
          if (zero(b, 1, 7)) return {R::BlockUploadStart{}};
          break;
      }
      break;
    }
    case 6:
      if ((b0 & 0x01) != 0) {
        // Bit 0 marks the end command, with n in bits 2 to 4: 0xCD gives (0xCD >> 2) & 7 = 3. Bit
        // 1 must be clear.
        if ((b0 & 0x02) == 0 && zero(b, 3, 7)) return {R::BlockDownloadEnd{static_cast<std::uint8_t>((b0 >> 2) & 7), le16(&b[1])}};
      } else if ((b0 & 0x18) == 0) {
        const bool crc = (b0 & 0x04) != 0;
        if ((b0 & 0x02) != 0) return {R::BlockDownloadInitiate{crc, le32(&b[4]), index, subindex}};
        // With the size flag clear, the size bytes are reserved and must be 0; a value there
        // without the flag makes the frame Raw.
        if (zero(b, 4, 7)) return {R::BlockDownloadInitiate{crc, std::nullopt, index, subindex}};
      }
      break;
    default:
      break;
  }
  return {R::Raw{}};
}

SdoResponse decode_response(std::span<const std::uint8_t, 8> b) noexcept {
  using R = SdoResponse;
  const std::uint8_t b0 = b[0];
  const std::uint16_t index = le16(&b[1]);
  const std::uint8_t subindex = b[3];
  switch (b0 >> 5) {
    case 0: {
      const std::uint8_t len = segment_len(b0);
      // The wire bit is set on the last segment, so it is inverted here, matching the inversion in
      // encode_response.
      return {R::UploadSegment{(b0 & 0x10) != 0, len, segment_data(b, len), (b0 & 0x01) == 0}};
    }
    case 1:
      if ((b0 & 0x0F) == 0 && zero(b, 1, 7)) return {R::DownloadSegment{(b0 & 0x10) != 0}};
      break;
    case 2: {
      if ((b0 & 0x10) != 0) break;
      // Must come before the check below it, which takes only frames where neither flag is set.
      if (auto t = read_transmission(b)) return {R::UploadInitiate{index, subindex, *t}};
      // Neither expedited nor size indicated: a segmented upload whose size the server does not
      // tell (allowed to servers only; the same request bits stay `Raw`).
      if ((b0 & 0x1F) == 0 && zero(b, 4, 7)) return {R::UploadInitiate{index, subindex, {Transmission::SegmentedUnsized{}}}};
      break;
    }
    case 3:
      if ((b0 & 0x1F) == 0 && zero(b, 4, 7)) return {R::DownloadInitiate{index, subindex}};
      break;
    case 4:
      if ((b0 & 0x1F) == 0) return {R::Abort{index, subindex, AbortCode::from_code(le32(&b[4]))}};
      break;
    case 5:
      // Here the low two bits stand for 0 initiate, 1 end and 2 acknowledge. A response has no
      // counterpart to the start command, so 3 falls through to Raw.
      switch (b0 & 3) {
        case 0:
          // Bit 2 is the CRC flag and byte 4 the block size; unlike the upload request there is no
          // byte 5 value, so the reserved range starts at 5.
          if ((b0 & 0x18) == 0 && zero(b, 5, 7)) return {R::BlockDownloadInitiate{(b0 & 0x04) != 0, index, subindex, b[4]}};
          break;
        case 1:
          if ((b0 & 0x1C) == 0 && zero(b, 1, 7)) return {R::BlockDownloadEnd{}};
          break;
        case 2:
          if ((b0 & 0x1C) == 0 && zero(b, 3, 7)) return {R::BlockDownloadSubblock{b[1], b[2]}};
          break;
        default:
          break;
      }
      break;
    case 6:
      if ((b0 & 0x01) != 0) {
        if ((b0 & 0x02) == 0 && zero(b, 3, 7)) return {R::BlockUploadEnd{static_cast<std::uint8_t>((b0 >> 2) & 7), le16(&b[1])}};
      } else if ((b0 & 0x18) == 0) {
        const bool crc = (b0 & 0x04) != 0;
        // A set size flag makes bytes 4 to 7 the total size, and 0 is accepted as a stated size,
        // distinct from no size at all.
        if ((b0 & 0x02) != 0) return {R::BlockUploadInitiate{crc, le32(&b[4]), index, subindex}};
        if (zero(b, 4, 7)) return {R::BlockUploadInitiate{crc, std::nullopt, index, subindex}};
      }
      break;
    default:
      break;
  }
  return {R::Raw{}};
}

}  // namespace canopen
