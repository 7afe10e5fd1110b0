// The self-update against a hostile release server, through the `HttpClient` interface: the
// input is the server. Its first part answers the release query, the rest the download, each as
// a status code, an announced length and a body cut into blocks. Whatever it sends, the check ends
// in a defined status, a download ends in `Downloaded` only with a verified executable of this
// platform within the size limit, and no more than the announced bytes reach the working file.

#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "self_update/http.hpp"
#include "self_update/release_info.hpp"
#include "self_update/self_update.hpp"

namespace {

using self_update::SelfUpdateStatus;

// Takes bytes off the front of the input.
struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < rest.size() ? n : rest.size();
    const auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

// One scripted answer: status, optional announced length, body in blocks of a chosen size.
struct Answer {
  long status = 200;
  std::optional<std::uint64_t> length;
  std::span<const std::uint8_t> body;
  std::size_t block = 1;
};

Answer read_answer(Input& in, std::size_t body_size) {
  Answer a;
  const std::uint8_t kind = in.byte();
  a.status = (kind & 0x80) ? 100 + in.word() % 500 : 200;
  a.body = in.take(body_size);
  switch ((kind >> 4) & 3) {
    case 0: a.length = a.body.size(); break;                     // honest
    case 1: break;                                               // chunked
    case 2: a.length = in.word(); break;                         // some other length
    default: a.length = static_cast<std::uint64_t>(in.word()) << 32; break;  // a huge one
  }
  a.block = 1 + (kind & 0x0F) * 700;
  return a;
}

class ScriptedClient final : public self_update::HttpClient {
 public:
  Answer document;
  Answer download;
  std::uint64_t delivered = 0;  // bytes of the download the sink accepted

  using HttpClient::get;
  tl::expected<void, self_update::HttpError> get(const std::string& url, self_update::ResponseSink& sink,
                                                 std::stop_token, const self_update::TransferLimits&) override {
    if (!self_update::is_https(url)) return tl::unexpected(self_update::HttpError::InsecureUrl{});
    const bool is_query = url.find("/latest-") != std::string::npos;
    const Answer& a = is_query ? document : download;
    if (!sink.on_head(self_update::ResponseHead{a.status, a.length})) return tl::unexpected(self_update::HttpError::Cancelled{});
    auto body = a.body;
    while (!body.empty()) {
      const std::size_t n = std::min({body.size(), a.block, self_update::ResponseSink::max_block});
      if (!sink.on_body(body.first(n))) return tl::unexpected(self_update::HttpError::Cancelled{});
      if (!is_query) delivered += n;
      body = body.subspan(n);
    }
    return {};
  }
};

const std::filesystem::path& temp_root() {
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() / ("release_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return root;
}

std::FILE* null_console() {
  static std::FILE* console = std::fopen("/dev/null", "w");
  return console;
}

std::string hex_sha512(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, bytes.data(), bytes.size());
  char hex[crypto_hash_sha512_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha512_BYTES * 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) __builtin_trap();
  Input in{std::span<const std::uint8_t>(data, size)};
  const std::size_t document_size = in.word() % 4096;
  auto client = std::make_shared<ScriptedClient>();
  client->document = read_answer(in, document_size);
  client->download = read_answer(in, in.rest.size());

  // The release document alone, as the parser sees it.
  const std::string_view document(reinterpret_cast<const char*>(client->document.body.data()),
                                  client->document.body.size());
  const auto parsed = self_update::parse_release_info(document);
  if (!parsed) (void)self_update::debug_string(parsed.error());

  self_update::SelfUpdateOptions options;
  options.base_url = "https://releases.invalid/";
  options.platform_id = "fuzz";
  options.running_version = "0.3.2";
  options.client = client;
  options.console = null_console();
  options.max_download_size = 1 << 16;
  auto file = self_update::prepare_working_file(temp_root());
  if (!file) __builtin_trap();
  self_update::SelfUpdate update(options, std::move(*file));
  update.wait_idle();
  const auto checked = update.state().status;
  if (checked != SelfUpdateStatus::SearchFailed && checked != SelfUpdateStatus::NewerAvailable &&
      checked != SelfUpdateStatus::UpToDate)
    __builtin_trap();
  if (!update.latest()) return 0;

  update.download();
  const auto release = *update.latest();
  const auto& body = client->download.body;
  if (client->delivered > release.size) __builtin_trap();  // never more than announced
  if (update.state().status == SelfUpdateStatus::Downloaded) {
    // Only the whole, verified executable of this platform within the limit.
    if (release.size == 0 || release.size > options.max_download_size || client->delivered != release.size) __builtin_trap();
    if (hex_sha512(body.first(release.size)) != release.sha512) __builtin_trap();
    const auto signature = self_update::executable_signature();
    if (release.size < signature.size() ||
        std::string_view(reinterpret_cast<const char*>(body.data()), signature.size()) != signature)
      __builtin_trap();
  } else if (update.state().status != SelfUpdateStatus::DownloadFailed) {
    __builtin_trap();
  }
  return 0;
}
