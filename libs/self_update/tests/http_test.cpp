#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/stop.hpp"
#include "self_update/http.hpp"
#include "update_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using self_update::HttpError;
using self_update::HttpOptions;
using self_update::ResponseHead;
using self_update::testing::pattern;
using self_update::testing::Route;
using self_update::testing::TestServer;

struct Recorder final : self_update::ResponseSink {
  bool on_head(const ResponseHead& h) override {
    ++heads;
    head = h;
    return true;
  }
  bool on_body(std::span<const std::uint8_t> block) override {
    largest_block = std::max(largest_block, block.size());
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  }
  int heads = 0;
  ResponseHead head;
  std::string body;
  std::size_t largest_block = 0;
};

auto trusting_client(std::chrono::milliseconds timeout = 30s) {
  return self_update::make_curl_client(HttpOptions{timeout, self_update::testing::test_ca_file()});
}

TEST(CurlClient, StreamsTheBodyInBlocksOfAtMost8192Bytes) {
  TestServer server;
  const std::string body = pattern(300'001);
  server.set("/length", Route{200, body});
  server.set("/chunked", Route{200, body, Route::Mode::Chunked});
  server.set("/empty", Route{204, ""});
  const auto client = trusting_client();

  Recorder with_length;
  ASSERT_TRUE(client->get(server.base_url() + "length", with_length, {}).has_value());
  EXPECT_EQ(with_length.heads, 1);
  EXPECT_EQ(with_length.head.status, 200);
  EXPECT_EQ(with_length.head.content_length, body.size());
  EXPECT_EQ(with_length.body, body);
  EXPECT_LE(with_length.largest_block, 8192u);

  Recorder chunked;
  ASSERT_TRUE(client->get(server.base_url() + "chunked", chunked, {}).has_value());
  EXPECT_EQ(chunked.head.content_length, std::nullopt);
  EXPECT_EQ(chunked.body, body);

  // Without a body the head still arrives, once.
  Recorder empty;
  ASSERT_TRUE(client->get(server.base_url() + "empty", empty, {}).has_value());
  EXPECT_EQ(empty.heads, 1);
  EXPECT_EQ(empty.head.status, 204);
}

TEST(CurlClient, VerifiesTheServerCertificateAndSpeaksOnlyHttps) {
  TestServer server;
  server.set("/x", Route{200, "x"});
  Recorder untrusted;
  const auto stranger = self_update::make_curl_client(HttpOptions{30s, self_update::testing::other_ca_file()});
  const auto refused = stranger->get(server.base_url() + "x", untrusted, {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<HttpError::Transport>());
  EXPECT_EQ(std::get<HttpError::Transport>(refused.error().value).code, 60) << fmt::format("{}", refused.error());
  EXPECT_EQ(untrusted.heads, 0);

  // The system's store does not know the test authority either.
  Recorder system_store;
  EXPECT_FALSE(self_update::make_curl_client()->get(server.base_url() + "x", system_store, {}).has_value());
  EXPECT_EQ(system_store.heads, 0);

  TestServer plain(false);
  plain.set("/x", Route{200, "x"});
  Recorder insecure;
  const auto result = trusting_client()->get(plain.base_url() + "x", insecure, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<HttpError::InsecureUrl>());
  EXPECT_EQ(plain.hits("/x"), 0) << "nothing is sent over plain HTTP";
  EXPECT_TRUE(self_update::is_https("HTTPS://host/"));
  EXPECT_FALSE(self_update::is_https("http://host/"));
  EXPECT_FALSE(self_update::is_https("https:/"));
}

TEST(CurlClient, AStopRequestEndsAWaitingTransferAtOnce) {
  TestServer server;
  server.set("/hold", Route{200, "", Route::Mode::Hold});
  std::stop_source stop;
  Recorder sink;
  const auto client = trusting_client();
  auto result = std::async(std::launch::async, [&] { return client->get(server.base_url() + "hold", sink, stop.get_token()); });
  server.wait_for_hold();
  const auto asked = std::chrono::steady_clock::now();
  common::request_stop(stop);
  const auto ended = result.get();
  // The time-out is 30 s; a stop ends the wait well before it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is<HttpError::Stopped>());
}

TEST(CurlClient, AnAnswerThatStallsForTheTimeOutFails) {
  TestServer server;
  server.set("/hold", Route{200, "", Route::Mode::Hold});
  Recorder sink;
  const auto start = std::chrono::steady_clock::now();
  const auto result = trusting_client(1s)->get(server.base_url() + "hold", sink, {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is<HttpError::Transport>()) << fmt::format("{}", result.error());
  EXPECT_EQ(std::get<HttpError::Transport>(result.error().value).code, 28);  // operation timed out
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 20s);
}

}  // namespace
