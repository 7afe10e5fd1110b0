#pragma once

// SDO messages (expedited, segmented and block transfers, abort) and their 8-byte encodings.
// Pure functions: decoders never fail (anything unreadable is `Raw`), encoders have no error path.
//
// Building requests (client side):
//   canopen::SdoRequest::upload(0x1000, 0)                      -> UploadInitiate
//   canopen::SdoRequest::download_expedited(0x2000, 1, bytes)   -> DownloadInitiate, 1..4 bytes
//   canopen::SdoRequest::download_segmented(0x2000, 1, total)   -> DownloadInitiate, Segmented
//   canopen::SdoRequest::download_segment(toggle, bytes, last)  -> DownloadSegment, 0..7 bytes
//   canopen::SdoRequest::upload_segment(toggle)                 -> UploadSegment
//   canopen::SdoRequest{canopen::SdoRequest::Abort{0x1000, 0, canopen::AbortCode::Kind::SDOTimeout}}
// Building responses (server side):
//   canopen::SdoResponse::upload_expedited(0x1000, 0, bytes)    -> UploadInitiate, 1..4 bytes
//   canopen::SdoResponse::abort(0x1000, 0, canopen::AbortCode::Kind::ObjectNotExists)
//   or any variant directly: canopen::SdoResponse{canopen::SdoResponse::DownloadInitiate{0x1000, 0}}

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "canopen/debug.hpp"

namespace canopen {

// An SDO abort code. Holds the 32-bit code as received, so `from_code` and `code` are exact
// inverses; `kind` names the code, `Kind::UnknownError` for any code outside the table.
class AbortCode {
 public:
  enum class Kind : std::uint8_t {
    UnknownError,
    ToggleBit,
    SDOTimeout,
    CommandSpecifier,
    InvalidBlockSize,
    InvalidSequenceNumber,
    CRCError,
    OutOfMemory,
    UnsupportedAccess,
    AttemptReadWriteOnly,
    AttemptWriteReadOnly,
    ObjectNotExists,
    ObjectNotMappedPDO,
    PDOMapLengthExceed,
    GeneralParamIncompatibility,
    GeneralInternalIncompatibility,
    AccessFailedHW,
    DataLengthMismatch,
    DataLengthTooHigh,
    DataLengthTooLow,
    SubindexNotExists,
    InvalidValueParameter,
    ValueTooHigh,
    ValueTooLow,
    MaxValueLessThanMinimum,
    ResourceNotAvailable,
    GeneralError,
    DataCannotBeTransfered,
    DataCannotBeTransferedLocalControl,
    DataCannotBeTransferedPresentState,
    ObjectDynamicFail,
    NoDataAvailable,
  };

  constexpr AbortCode() noexcept = default;  // UnknownError(0)
  // The named code of `kind`; Kind::UnknownError gives UnknownError(0). Implicit so that
  // `Abort{index, subindex, AbortCode::Kind::ObjectNotExists}` and `reason == Kind::...` read well.
  AbortCode(Kind kind) noexcept;  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static constexpr AbortCode from_code(std::uint32_t code) noexcept { return AbortCode(code); }
  [[nodiscard]] constexpr std::uint32_t code() const noexcept { return code_; }
  [[nodiscard]] Kind kind() const noexcept;
  // The variant name, e.g. "ObjectNotExists" ("UnknownError" for codes outside the table).
  [[nodiscard]] std::string_view name() const noexcept;

  friend constexpr bool operator==(const AbortCode&, const AbortCode&) = default;

 private:
  constexpr explicit AbortCode(std::uint32_t code) noexcept : code_(code) {}
  std::uint32_t code_ = 0;
};

// How the data of an initiate message travel.
struct Transmission {
  // Up to four bytes inside the initiate message; `len` is the count of valid bytes when the
  // size is indicated, nothing when it is not.
  struct Expedited {
    std::array<std::uint8_t, 4> data{};
    std::optional<std::uint8_t> len;
    friend bool operator==(const Expedited&, const Expedited&) = default;
  };
  // The total number of bytes that the segments will carry.
  struct Segmented {
    std::uint32_t size = 0;
    friend bool operator==(const Segmented&, const Segmented&) = default;
  };
  // Segments whose total is not told in advance: the transfer ends at the segment marked last.
  // Servers answer uploads this way (command byte 0x40: neither expedited nor size indicated).
  struct SegmentedUnsized {
    friend bool operator==(const SegmentedUnsized&, const SegmentedUnsized&) = default;
  };
  using Value = std::variant<Expedited, Segmented, SegmentedUnsized>;
  Value value;

  // Expedited with the size indicated; at most 4 bytes are taken.
  [[nodiscard]] static Transmission expedited(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] static Transmission segmented(std::uint32_t size) noexcept { return {Segmented{size}}; }

  friend bool operator==(const Transmission&, const Transmission&) = default;
};

// One segment of a block sub-block.
struct BlockSublock {
  bool more_segments = false;
  std::uint8_t seq_no = 0;  // 1..127
  std::array<std::uint8_t, 7> seg_data{};
  friend bool operator==(const BlockSublock&, const BlockSublock&) = default;
};

// Client to server.
struct SdoRequest {
  struct DownloadInitiate {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Transmission transmition;
    friend bool operator==(const DownloadInitiate&, const DownloadInitiate&) = default;
  };
  struct DownloadSegment {
    bool toggle_bit = false;
    std::uint8_t len = 0;  // 0..7
    std::array<std::uint8_t, 7> data{};
    bool no_more_segments = false;
    friend bool operator==(const DownloadSegment&, const DownloadSegment&) = default;
  };
  struct UploadInitiate {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend bool operator==(const UploadInitiate&, const UploadInitiate&) = default;
  };
  struct UploadSegment {
    bool toggle_bit = false;
    friend bool operator==(const UploadSegment&, const UploadSegment&) = default;
  };
  struct BlockDownloadInitiate {
    bool crc = false;
    std::optional<std::uint32_t> size;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend bool operator==(const BlockDownloadInitiate&, const BlockDownloadInitiate&) = default;
  };
  struct BlockDownloadSubblock {
    BlockSublock sublock;
    friend bool operator==(const BlockDownloadSubblock&, const BlockDownloadSubblock&) = default;
  };
  struct BlockDownloadEnd {
    std::uint8_t n = 0;  // 0..7 bytes of the last segment that carry no data
    std::uint16_t crc = 0;
    friend bool operator==(const BlockDownloadEnd&, const BlockDownloadEnd&) = default;
  };
  struct BlockUploadInitiate {
    bool crc = false;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::uint8_t blk_size = 0;
    std::uint8_t pst = 0;
    friend bool operator==(const BlockUploadInitiate&, const BlockUploadInitiate&) = default;
  };
  struct BlockUploadStart {
    friend bool operator==(const BlockUploadStart&, const BlockUploadStart&) = default;
  };
  struct BlockUploadSubblock {
    std::uint8_t ack_seq = 0;
    std::uint8_t blk_size = 0;
    friend bool operator==(const BlockUploadSubblock&, const BlockUploadSubblock&) = default;
  };
  struct BlockUploadEnd {
    friend bool operator==(const BlockUploadEnd&, const BlockUploadEnd&) = default;
  };
  struct Abort {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    AbortCode reason;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  // Eight bytes that are no valid request (decoding only; encodes as eight zero bytes).
  struct Raw {
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  using Value = std::variant<DownloadInitiate, DownloadSegment, UploadInitiate, UploadSegment,
                             BlockDownloadInitiate, BlockDownloadSubblock, BlockDownloadEnd,
                             BlockUploadInitiate, BlockUploadStart, BlockUploadSubblock, BlockUploadEnd,
                             Abort, Raw>;
  Value value;

  [[nodiscard]] static SdoRequest upload(std::uint16_t index, std::uint8_t subindex) noexcept;
  // 1..4 bytes with the size indicated (more than 4 bytes is a programming error; 4 are taken).
  [[nodiscard]] static SdoRequest download_expedited(std::uint16_t index, std::uint8_t subindex,
                                                     std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] static SdoRequest download_segmented(std::uint16_t index, std::uint8_t subindex,
                                                     std::uint32_t total) noexcept;
  // 0..7 bytes (more is a programming error; 7 are taken).
  [[nodiscard]] static SdoRequest download_segment(bool toggle_bit, std::span<const std::uint8_t> bytes,
                                                   bool no_more_segments) noexcept;
  [[nodiscard]] static SdoRequest upload_segment(bool toggle_bit) noexcept;
  [[nodiscard]] static SdoRequest abort(std::uint16_t index, std::uint8_t subindex, AbortCode reason) noexcept;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const SdoRequest&, const SdoRequest&) = default;
};

// Server to client.
struct SdoResponse {
  struct DownloadInitiate {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend bool operator==(const DownloadInitiate&, const DownloadInitiate&) = default;
  };
  struct DownloadSegment {
    bool toggle_bit = false;
    friend bool operator==(const DownloadSegment&, const DownloadSegment&) = default;
  };
  struct UploadInitiate {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Transmission transmition;
    friend bool operator==(const UploadInitiate&, const UploadInitiate&) = default;
  };
  struct UploadSegment {
    bool toggle_bit = false;
    std::uint8_t len = 0;  // 0..7
    std::array<std::uint8_t, 7> data{};
    bool more_segments = false;
    friend bool operator==(const UploadSegment&, const UploadSegment&) = default;
  };
  struct BlockDownloadInitiate {
    bool crc = false;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::uint8_t blk_size = 0;
    friend bool operator==(const BlockDownloadInitiate&, const BlockDownloadInitiate&) = default;
  };
  struct BlockDownloadSubblock {
    std::uint8_t ack_seq = 0;
    std::uint8_t blk_size = 0;
    friend bool operator==(const BlockDownloadSubblock&, const BlockDownloadSubblock&) = default;
  };
  struct BlockDownloadEnd {
    friend bool operator==(const BlockDownloadEnd&, const BlockDownloadEnd&) = default;
  };
  struct BlockUploadInitiate {
    bool crc = false;
    std::optional<std::uint32_t> size;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend bool operator==(const BlockUploadInitiate&, const BlockUploadInitiate&) = default;
  };
  // Never produced by decoding: sub-block segments carry no command specifier.
  struct BlockUploadSubblock {
    BlockSublock sublock;
    friend bool operator==(const BlockUploadSubblock&, const BlockUploadSubblock&) = default;
  };
  struct BlockUploadEnd {
    std::uint8_t n = 0;
    std::uint16_t crc = 0;
    friend bool operator==(const BlockUploadEnd&, const BlockUploadEnd&) = default;
  };
  struct Abort {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    AbortCode reason;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  struct Raw {
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  using Value = std::variant<DownloadInitiate, DownloadSegment, UploadInitiate, UploadSegment,
                             BlockDownloadInitiate, BlockDownloadSubblock, BlockDownloadEnd,
                             BlockUploadInitiate, BlockUploadSubblock, BlockUploadEnd, Abort, Raw>;
  Value value;

  // 1..4 bytes with the size indicated (more than 4 is a programming error; 4 are taken).
  [[nodiscard]] static SdoResponse upload_expedited(std::uint16_t index, std::uint8_t subindex,
                                                    std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] static SdoResponse upload_segmented(std::uint16_t index, std::uint8_t subindex,
                                                    std::uint32_t total) noexcept;
  // 0..7 bytes (more is a programming error; 7 are taken).
  [[nodiscard]] static SdoResponse upload_segment(bool toggle_bit, std::span<const std::uint8_t> bytes,
                                                  bool more_segments) noexcept;
  [[nodiscard]] static SdoResponse download_initiate(std::uint16_t index, std::uint8_t subindex) noexcept;
  [[nodiscard]] static SdoResponse download_segment(bool toggle_bit) noexcept;
  [[nodiscard]] static SdoResponse abort(std::uint16_t index, std::uint8_t subindex, AbortCode reason) noexcept;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const SdoResponse&, const SdoResponse&) = default;
};

using SdoFrameBytes = std::array<std::uint8_t, 8>;

// The 8 data bytes of a request / response; bytes not named by the message are zero.
// An expedited `len` above 4 or a segment `len` above 7 is a programming error (asserted in debug
// builds, cut to the maximum otherwise).
[[nodiscard]] SdoFrameBytes encode_request(const SdoRequest& request) noexcept;
[[nodiscard]] SdoFrameBytes encode_response(const SdoResponse& response) noexcept;
// Never fail: bytes that match no variant's rules give `Raw`.
[[nodiscard]] SdoRequest decode_request(std::span<const std::uint8_t, 8> bytes) noexcept;
[[nodiscard]] SdoResponse decode_response(std::span<const std::uint8_t, 8> bytes) noexcept;

// Debug forms (decimal numbers unless `radix` says otherwise), e.g.
// "DownloadInitiate { index: 4096, subindex: 0, transmition: Expedited { data: [1, 2, 3, 4], len: Some(4) } }",
// "Segmented(12)", "SegmentedUnsized", "Raw", "Abort { index: 4096, subindex: 0, reason: ObjectNotExists }",
// "UnknownError(100925508)".
[[nodiscard]] std::string debug_string(const AbortCode& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const Transmission& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const BlockSublock& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const SdoRequest& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const SdoResponse& value, Radix radix = Radix::Decimal);

}  // namespace canopen

PELTAGUI_CANOPEN_FORMATTER(canopen::AbortCode)
PELTAGUI_CANOPEN_FORMATTER(canopen::Transmission)
PELTAGUI_CANOPEN_FORMATTER(canopen::BlockSublock)
PELTAGUI_CANOPEN_FORMATTER(canopen::SdoRequest)
PELTAGUI_CANOPEN_FORMATTER(canopen::SdoResponse)
