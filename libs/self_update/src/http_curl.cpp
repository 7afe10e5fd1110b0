// The libcurl transport. A multi handle drives the transfer so that a stop request can wake the
// wait at once (curl_multi_wakeup) instead of after the next time-out.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  tl::expected<void, HttpError> get(const std::string& url, ResponseSink& sink, std::stop_token stop) override {
    if (!is_https(url)) return tl::unexpected(HttpError::InsecureUrl{});
    if (const CURLcode init = global_init(); init != CURLE_OK)
      return tl::unexpected(transport_error(init, nullptr, curl_easy_strerror(init)));
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return tl::unexpected(HttpError::Transport{CURLE_OUT_OF_MEMORY, "curl handle"});

    Transfer transfer{easy.get(), sink};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    const long stall_seconds = std::max<long>(1, static_cast<long>((options_.timeout.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.string().c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Fewer than one byte per second over the whole time-out counts as a stalled answer.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(ResponseSink::max_block));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "PeltaGUI");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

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
  HttpOptions options_;
};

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
