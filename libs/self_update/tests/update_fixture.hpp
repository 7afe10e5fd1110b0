#pragma once

// A self-update wired to the local HTTPS release server, a private temporary root and a captured log.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "logging/log.hpp"
#include "self_update/self_update.hpp"
#include "test_server.hpp"

namespace self_update::testing {

inline constexpr const char* platform = "test-platform";
inline constexpr const char* release_path = "/PeltaGUI/latest-test-platform";

struct UpdateFixture : ::testing::Test {
  TestServer server;
  TempDir temp;
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{log};
  std::FILE* console = std::tmpfile();

  ~UpdateFixture() override { std::fclose(console); }

  [[nodiscard]] SelfUpdateOptions options() const {
    SelfUpdateOptions o;
    o.base_url = server.base_url();
    o.platform_id = platform;
    o.running_version = "0.3.2";
    o.http = HttpOptions{std::chrono::seconds(30), test_ca_file()};
    o.console = console;
    return o;
  }

  // Built and past its first check.
  std::unique_ptr<SelfUpdate> make(SelfUpdateOptions o) {
    auto file = prepare_working_file(temp.path());
    EXPECT_TRUE(file.has_value());
    auto update = std::make_unique<SelfUpdate>(std::move(o), file ? std::optional<WorkingFile>(std::move(*file)) : std::nullopt);
    update->wait_idle();
    return update;
  }
  std::unique_ptr<SelfUpdate> make() { return make(options()); }

  // Offers `content` as release `version` under `filename`; `digest` defaults to the right one.
  void offer(const std::string& version, const std::string& content, const std::string& filename = "peltagui-new",
             std::optional<std::string> digest = std::nullopt, std::optional<std::uint64_t> size = std::nullopt) {
    server.set(release_path, Route{200, release_json(version, filename, digest.value_or(sha512_hex(content)),
                                                     size.value_or(content.size()))});
    server.set("/PeltaGUI/" + filename, Route{200, content});
  }

  [[nodiscard]] std::string console_text() const {
    std::fflush(console);
    std::rewind(console);
    std::string out;
    for (int c = std::fgetc(console); c != EOF; c = std::fgetc(console)) out += static_cast<char>(c);
    std::fseek(console, 0, SEEK_END);  // the next write appends
    return out;
  }

  [[nodiscard]] std::size_t errors() const {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.level == logging::Level::Error ? 1 : 0;
    return n;
  }
};

// Bytes that are not all alike, so a shifted or cut copy never passes for the original.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) ^ (i >> 8));
  return out;
}

// `size` bytes that start like an executable of this platform and go on like `pattern`.
inline std::string program(std::size_t size, unsigned seed = 1) {
  std::string out = pattern(size, seed);
  const std::string_view signature = executable_signature();
  out.replace(0, std::min(size, signature.size()), signature.substr(0, std::min(size, signature.size())));
  return out;
}

}  // namespace self_update::testing
