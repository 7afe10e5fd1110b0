#pragma once

// The HTTP transport of the self-update: one GET at a time, answered in a stream of blocks, with
// certificate verification always on and HTTPS only. The library's own implementation uses libcurl;
// another platform may bring its own behind the same interface.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"

namespace self_update {

struct HttpError {
  // Only https:// addresses are asked.
  struct InsecureUrl {};
  // No answer: no connection, TLS or certificate failure, time-out, broken body. `code` is the
  // transport's own number, `message` its text.
  struct Transport {
    int code = 0;
    std::string message;
  };
  // The stop token was triggered.
  struct Stopped {};
  // The receiver of the answer asked to stop (it knows why).
  struct Cancelled {};

  using Value = std::variant<InsecureUrl, Transport, Stopped, Cancelled>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  HttpError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

// "InsecureUrl", "Transport(60, \"SSL peer certificate ...\")", "Stopped", "Cancelled".
[[nodiscard]] std::string debug_string(const HttpError& error);

// The start of an answer: the final status code and the announced body length.
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // none for a chunked answer
};

// Receives one answer. Returning false from either call ends the transfer (`Cancelled`).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once, before the first block (also when the body is empty).
  virtual bool on_head(const ResponseHead& head) = 0;
  // Body blocks in order, each at most `max_block` bytes.
  virtual bool on_body(std::span<const std::uint8_t> block) = 0;

  static constexpr std::size_t max_block = 8192;
};

struct HttpOptions {
  // Longest wait for a connection, and longest time without any received byte.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Certificates to trust instead of the system's store; empty: the system's store.
  std::filesystem::path ca_file;
  // Certificates to trust besides the system's store (or besides `ca_file`); empty: none.
  std::filesystem::path extra_ca_file;
};

// Bounds of one transfer besides the client's time-out, so that a server that sends a byte now
// and then cannot hold a transfer for ever.
struct TransferLimits {
  // Longest time for the whole transfer, connection included; zero: no such limit.
  std::chrono::milliseconds total{0};
  // An answer slower than `low_speed_bytes` per second for `low_speed_time` (zero: the client's
  // time-out) fails with a time-out. One byte per second by default: a stalled answer.
  std::uint32_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{0};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends a GET to `url` and streams the answer into `sink`. Redirects are followed (HTTPS only).
  // A stop request ends the transfer at once with `Stopped`; a limit that is reached ends it with
  // a `Transport` time-out.
  virtual tl::expected<void, HttpError> get(const std::string& url, ResponseSink& sink, std::stop_token stop,
                                            const TransferLimits& limits) = 0;
  tl::expected<void, HttpError> get(const std::string& url, ResponseSink& sink, std::stop_token stop) {
    return get(url, sink, std::move(stop), TransferLimits{});
  }
};

// The libcurl client.
[[nodiscard]] std::shared_ptr<HttpClient> make_curl_client(HttpOptions options = {});

// True for an address that starts with "https://" (in any letter case).
[[nodiscard]] bool is_https(std::string_view url) noexcept;

}  // namespace self_update

template <>
struct fmt::formatter<self_update::HttpError> : common::DebugStringFormatter<self_update::HttpError> {};
