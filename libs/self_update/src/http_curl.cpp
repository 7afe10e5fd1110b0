// The libcurl transport. A multi handle drives the transfer so that a stop request can wake the
// wait at once (curl_multi_wakeup) instead of after the next time-out.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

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

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  using HttpClient::get;
  tl::expected<void, HttpError> get(const std::string& url, ResponseSink& sink, std::stop_token stop,
                                    const TransferLimits& limits) override {
    if (!is_https(url)) return tl::unexpected(HttpError::InsecureUrl{});
    if (const CURLcode init = global_init(); init != CURLE_OK)
      return tl::unexpected(transport_error(init, nullptr, curl_easy_strerror(init)));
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
    std::string trusted;
    if (auto set = trust(e, o, trusted); !set) return tl::unexpected(set.error());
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

    if (const CURLMcode added = curl_multi_add_handle(multi.get(), e); added != CURLM_OK)
      return tl::unexpected(transport_error(added, nullptr, curl_multi_strerror(added)));
    const Attachment attachment{multi.get(), e};
    // Declared after the handles: it is gone before they are, and its callback only wakes the wait.
    const common::StopCallback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

    int running = 1;
    while (true) {
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
        return tl::unexpected(transport_error(mc, nullptr, curl_multi_strerror(mc)));
      if (running == 0) break;
      if (stop.stop_requested()) return tl::unexpected(HttpError::Stopped{});
      // curl shortens this wait when one of its own time-outs comes first.
      if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK)
        return tl::unexpected(transport_error(mc, nullptr, curl_multi_strerror(mc)));
      if (stop.stop_requested()) return tl::unexpected(HttpError::Stopped{});
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (transfer.cancelled) return tl::unexpected(HttpError::Cancelled{});
    if (result != CURLE_OK) return tl::unexpected(transport_error(result, error_text, curl_easy_strerror(result)));
    // An answer without body never reached the write callback.
    if (!transfer.send_head()) return tl::unexpected(HttpError::Cancelled{});
    return {};
  }

 private:
  // The certificates to trust: the system's store or `ca_file`, and `extra_ca_file` besides them.
  // An extra file is joined to the bundle the TLS backend would read (its default bundle when no
  // `ca_file` is given) and handed over in memory. A backend without a bundle file (Schannel,
  // whose store is the system's) can only be given the extra file instead of its store.
  tl::expected<void, HttpError> trust(CURL* e, Options& o, std::string& blob) const {
    if (options_.extra_ca_file.empty()) {
      if (!options_.ca_file.empty()) PELTAGUI_SET(o, CURLOPT_CAINFO, options_.ca_file.string().c_str());
      return {};
    }
    if (!options_.ca_file.empty()) {
      auto text = read_certificates(options_.ca_file);
      if (!text) return tl::unexpected(text.error());
      blob = std::move(*text);
    } else {
      // The system's bundle; a system without one trusts the extra file only.
      char* system_bundle = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
        if (auto text = read_certificates(system_bundle)) blob = std::move(*text);
      }
    }
    blob += '\n';
    auto extra = read_certificates(options_.extra_ca_file);
    if (!extra) return tl::unexpected(extra.error());
    blob += *extra;
    curl_blob data{blob.data(), blob.size(), CURL_BLOB_COPY};
    PELTAGUI_SET(o, CURLOPT_CAINFO_BLOB, &data);
    return {};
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
