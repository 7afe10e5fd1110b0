// The libcurl transport. A multi handle drives the transfer so that a stop request can wake the
// wait at once (curl_multi_wakeup) instead of after the next time-out.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "self_update/http.hpp"
#include "common/overloaded.hpp"
#include "common/stop.hpp"

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

namespace self_update {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Detaches the easy handle from the multi handle before either is cleaned up.
struct Attachment {
  CURLM* multi;
  CURL* easy;
  ~Attachment() { curl_multi_remove_handle(multi, easy); }
};

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct Transfer {
  CURL* easy;
  ResponseSink& sink;
  bool head_sent = false;
  bool cancelled = false;

  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    ResponseHead head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    if (!sink.on_head(head)) cancelled = true;
    return !cancelled;
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (!transfer.send_head()) return CURL_WRITEFUNC_ERROR;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(ResponseSink::max_block, total - done);
    if (!transfer.sink.on_body(std::span<const std::uint8_t>(bytes + done, n))) {
      transfer.cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    done += n;
  }
  return total;
}

HttpError transport_error(int code, const char* detail, const char* fallback) {
  return HttpError::Transport{code, detail != nullptr && detail[0] != '\0' ? detail : fallback};
}

// Reads a whole certificate file; the trusted set is a few hundred kilobytes at most.
tl::expected<std::string, HttpError> read_certificates(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    return tl::unexpected(HttpError::Transport{CURLE_SSL_CACERT_BADFILE, "cannot read " + path.string()});
  if (text.empty())
    return tl::unexpected(HttpError::Transport{CURLE_SSL_CACERT_BADFILE, "no certificates in " + path.string()});
  return text;
}

// Sets the options of a transfer and remembers the first one libcurl refuses: a refused option
// (an old libcurl, a TLS backend without it) must fail the transfer, never make it weaker.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  void set(CURLoption option, const char* name, T value) {
    if (failed_ != CURLE_OK) return;
    if (const CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK) {
      failed_ = rc;
      name_ = name;
    }
  }

  [[nodiscard]] tl::expected<void, HttpError> result() const {
    if (failed_ == CURLE_OK) return {};
    return tl::unexpected(
        HttpError::Transport{failed_, fmt::format("option {} refused: {}", name_, curl_easy_strerror(failed_))});
  }

 private:
  CURL* easy_;
  CURLcode failed_ = CURLE_OK;
  const char* name_ = "";
};

#define PELTAGUI_SET(options, option, value) (options).set(option, #option, value)

// Which certificates one attempt trusts: the backend's own (the system's store or bundle), a file
// given by name, or certificates handed over in memory.
struct Trust {
  enum class Kind { Backend, File, Blob } kind = Kind::Backend;
  std::string text;  // the file's name or the certificates
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  using HttpClient::get;
  tl::expected<void, HttpError> get(const std::string& url, ResponseSink& sink, std::stop_token stop,
                                    const TransferLimits& limits) override {
    if (!is_https(url)) return tl::unexpected(HttpError::InsecureUrl{});
    if (const CURLcode init = global_init(); init != CURLE_OK)
      return tl::unexpected(transport_error(init, nullptr, curl_easy_strerror(init)));
    auto plan = trust_plan();
    if (!plan) return tl::unexpected(plan.error());
    bool reached_sink = false;
    auto result = perform(url, sink, stop, limits, plan->first, reached_sink);
    // The system's store did not verify the server: once more with the extra authority alone.
    // Nothing reached the sink (verification comes before any answer), so the sink sees one answer.
    // Schannel's own verification against the store fails the handshake (SEC_E_UNTRUSTED_ROOT:
    // CURLE_SSL_CONNECT_ERROR); curl's against a given file gives CURLE_PEER_FAILED_VERIFICATION.
    if (!result && plan->second && !reached_sink && result.error().is<HttpError::Transport>()) {
      const int code = std::get<HttpError::Transport>(result.error().value).code;
      if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR)
        result = perform(url, sink, stop, limits, *plan->second, reached_sink);
    }
    return result;
  }

 private:
  // The certificates of the first attempt and, when the backend's store cannot be joined with the
  // extra authority, those of a second attempt after a failed verification.
  //
  // `ca_file` replaces the backend's store. An extra file is joined to the bundle the TLS backend
  // would read (its default bundle, or `ca_file`) and handed over in memory. A backend without a
  // bundle file (Schannel, whose store is the system's) cannot be given its store and a file at
  // once: it verifies against its store first and, only when that fails, against the extra file.
  [[nodiscard]] tl::expected<std::pair<Trust, std::optional<Trust>>, HttpError> trust_plan() const {
    using Kind = Trust::Kind;
    if (options_.extra_ca_file.empty()) {
      if (options_.ca_file.empty()) return std::pair{Trust{}, std::optional<Trust>()};
      return std::pair{Trust{Kind::File, options_.ca_file.string()}, std::optional<Trust>()};
    }
    // Read first, so that a missing or empty file fails every time, never falls back to the store.
    auto extra = read_certificates(options_.extra_ca_file);
    if (!extra) return tl::unexpected(extra.error());
    std::string bundle;
    if (!options_.ca_file.empty()) {
      auto text = read_certificates(options_.ca_file);
      if (!text) return tl::unexpected(text.error());
      bundle = std::move(*text);
    } else {
      const auto system_bundle = default_bundle();
      if (!system_bundle) return std::pair{Trust{}, std::optional<Trust>(Trust{Kind::Blob, std::move(*extra)})};
      // A bundle named but unreadable: the extra file alone, as for a system without one.
      if (auto text = read_certificates(*system_bundle)) bundle = std::move(*text);
    }
    bundle += '\n';
    bundle += *extra;
    return std::pair{Trust{Kind::Blob, std::move(bundle)}, std::optional<Trust>()};
  }

  // The bundle file the TLS backend reads by default; none for a backend that uses the system's
  // store (Schannel).
  [[nodiscard]] static std::optional<std::string> default_bundle() {
    EasyHandle probe(curl_easy_init());
    char* bundle = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr)
      return std::string(bundle);
    return std::nullopt;
  }

  tl::expected<void, HttpError> perform(const std::string& url, ResponseSink& sink, const std::stop_token& stop,
                                        const TransferLimits& limits, const Trust& trust, bool& reached_sink) {
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return tl::unexpected(HttpError::Transport{CURLE_OUT_OF_MEMORY, "curl handle"});

    Transfer transfer{easy.get(), sink};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    const long timeout_seconds = std::max<long>(1, static_cast<long>((options_.timeout.count() + 999) / 1000));
    const long low_speed_seconds =
        limits.low_speed_time.count() > 0 ? static_cast<long>(limits.low_speed_time.count()) : timeout_seconds;
    Options o(e);
    PELTAGUI_SET(o, CURLOPT_URL, url.c_str());
    PELTAGUI_SET(o, CURLOPT_HTTPGET, 1L);
    PELTAGUI_SET(o, CURLOPT_PROTOCOLS_STR, "https");
    PELTAGUI_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    PELTAGUI_SET(o, CURLOPT_FOLLOWLOCATION, 1L);
    PELTAGUI_SET(o, CURLOPT_MAXREDIRS, 10L);
    PELTAGUI_SET(o, CURLOPT_SSL_VERIFYPEER, 1L);
    PELTAGUI_SET(o, CURLOPT_SSL_VERIFYHOST, 2L);
    PELTAGUI_SET(o, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_blob blob{const_cast<char*>(trust.text.data()), trust.text.size(), CURL_BLOB_COPY};
    if (trust.kind == Trust::Kind::File) PELTAGUI_SET(o, CURLOPT_CAINFO, trust.text.c_str());
    if (trust.kind == Trust::Kind::Blob) PELTAGUI_SET(o, CURLOPT_CAINFO_BLOB, &blob);
    PELTAGUI_SET(o, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Slower than the limit for its time counts as a stalled (or drip-fed) answer.
    PELTAGUI_SET(o, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint32_t>(1, limits.low_speed_bytes)));
    PELTAGUI_SET(o, CURLOPT_LOW_SPEED_TIME, low_speed_seconds);
    if (limits.total.count() > 0) PELTAGUI_SET(o, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    PELTAGUI_SET(o, CURLOPT_BUFFERSIZE, static_cast<long>(ResponseSink::max_block));
    PELTAGUI_SET(o, CURLOPT_NOSIGNAL, 1L);
    PELTAGUI_SET(o, CURLOPT_USERAGENT, "PeltaGUI");
    PELTAGUI_SET(o, CURLOPT_ERRORBUFFER, error_text);
    PELTAGUI_SET(o, CURLOPT_WRITEFUNCTION, on_write);
    PELTAGUI_SET(o, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (auto set = o.result(); !set) return tl::unexpected(set.error());

    const auto finish = [&](tl::expected<void, HttpError> outcome) {
      reached_sink = transfer.head_sent;
      return outcome;
    };
    if (const CURLMcode added = curl_multi_add_handle(multi.get(), e); added != CURLM_OK)
      return tl::unexpected(transport_error(added, nullptr, curl_multi_strerror(added)));
    const Attachment attachment{multi.get(), e};
    // Declared after the handles: it is gone before they are, and its callback only wakes the wait.
    const common::StopCallback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

    int running = 1;
    while (true) {
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
        return finish(tl::unexpected(transport_error(mc, nullptr, curl_multi_strerror(mc))));
      if (running == 0) break;
      if (stop.stop_requested()) return finish(tl::unexpected(HttpError::Stopped{}));
      // curl shortens this wait when one of its own time-outs comes first.
      if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK)
        return finish(tl::unexpected(transport_error(mc, nullptr, curl_multi_strerror(mc))));
      if (stop.stop_requested()) return finish(tl::unexpected(HttpError::Stopped{}));
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (transfer.cancelled) return finish(tl::unexpected(HttpError::Cancelled{}));
    if (result != CURLE_OK)
      return finish(tl::unexpected(transport_error(result, error_text, curl_easy_strerror(result))));
    // An answer without body never reached the write callback.
    if (!transfer.send_head()) return finish(tl::unexpected(HttpError::Cancelled{}));
    return finish({});
  }

  HttpOptions options_;
};

#undef PELTAGUI_SET

}  // namespace

std::shared_ptr<HttpClient> make_curl_client(HttpOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

bool is_https(std::string_view url) noexcept {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

std::string debug_string(const HttpError& error) {
  return std::visit(common::overloaded{
                        [](const HttpError::InsecureUrl&) { return std::string("InsecureUrl"); },
                        [](const HttpError::Transport& e) { return fmt::format("Transport({}, {:?})", e.code, e.message); },
                        [](const HttpError::Stopped&) { return std::string("Stopped"); },
                        [](const HttpError::Cancelled&) { return std::string("Cancelled"); },
                    },
                    error.value);
}

}  // namespace self_update
