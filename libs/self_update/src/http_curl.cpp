// The libcurl transport. A multi handle drives the transfer so that a stop request can wake the
// wait at once (curl_multi_wakeup) instead of after the next time-out.

#include <curl/curl.h>

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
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
    auto trust = trust_for_transfer();
    if (!trust) return tl::unexpected(trust.error());
    return perform(url, sink, stop, limits, *trust);
  }

 private:
  // The certificates to trust: the system's store or `ca_file`, and `extra_ca_file` besides them.
  // An extra file is joined to the certificates the TLS backend would trust (its default bundle,
  // the Windows root store exported, or `ca_file`) and handed over in memory.
  [[nodiscard]] tl::expected<Trust, HttpError> trust_for_transfer() const {
    using Kind = Trust::Kind;
    if (options_.extra_ca_file.empty()) {
      if (options_.ca_file.empty()) return Trust{};
      return Trust{Kind::File, options_.ca_file.string()};
    }
    auto extra = read_certificates(options_.extra_ca_file);
    if (!extra) return tl::unexpected(extra.error());
    std::string bundle;
    if (!options_.ca_file.empty()) {
      auto text = read_certificates(options_.ca_file);
      if (!text) return tl::unexpected(text.error());
      bundle = std::move(*text);
    } else {
      bundle = system_certificates();  // none: the extra file alone
    }
    bundle += '\n';
    bundle += *extra;
    return Trust{Kind::Blob, std::move(bundle)};
  }

  // The certificates the TLS backend trusts by default, as PEM text.
#if defined(_WIN32)
  // Schannel reads no bundle file, and curl's Schannel backend given certificates verifies against
  // them instead of the Windows store: the store's root certificates go with them.
  [[nodiscard]] static std::string system_certificates() {
    std::string pem;
    const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return pem;
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(store, cert)) != nullptr;) {
      DWORD size = 0;
      if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size))
        continue;
      std::string text(size, '\0');
      if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(), &size))
        continue;
      text.resize(size);
      pem += text;
    }
    CertCloseStore(store, 0);
    return pem;
  }
#else
  // The backend's default bundle file; empty on a system without one.
  [[nodiscard]] static std::string system_certificates() {
    EasyHandle probe(curl_easy_init());
    char* bundle = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
      if (auto text = read_certificates(bundle)) return std::move(*text);
    }
    return {};
  }
#endif

  tl::expected<void, HttpError> perform(const std::string& url, ResponseSink& sink, const std::stop_token& stop,
                                        const TransferLimits& limits, const Trust& trust) {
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
#if defined(_WIN32)
    // Given certificates, curl's Schannel backend verifies the chain itself and by default fails one
    // whose revocation cannot be checked (an authority without revocation lists, as a site's own
    // may be); a certificate known to be revoked is still refused.
    if (trust.kind != Trust::Kind::Backend)
      PELTAGUI_SET(o, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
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
    if (result != CURLE_OK)
      return tl::unexpected(transport_error(result, error_text, curl_easy_strerror(result)));
    // An answer without body never reached the write callback.
    if (!transfer.send_head()) return tl::unexpected(HttpError::Cancelled{});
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
