/*
 * These tests run the curl-backed HTTP client against local test servers and check what reaches
 * the caller: the head, the body in blocks, or a typed error. A request goes from a TestServer
 * route through the client into a Recorder, which keeps what its callbacks received. Tests that
 * expect a refusal also look at the Recorder or at the server's hit counts, so a failure that
 * comes too late is noticed as well. The time-related tests use routes that hold or drip their
 * answer and compare the elapsed time with generous upper bounds, so a slow machine does not fail
 * them.
 */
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

// Both callbacks return true, so the sink itself does not ask for an early end. The body is copied
// out of each block because the span is only a view of memory the Recorder does not own.
struct Recorder final : self_update::ResponseSink {
  bool on_head(const ResponseHead& h) override {
    ++heads;
    head = h;
    return true;
  }
  bool on_body(std::span<const std::uint8_t> block) override {
    // Only the maximum is kept: one block that is too large is enough to break the size rule,
    // whatever the order of the blocks.
    largest_block = std::max(largest_block, block.size());
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  }
  int heads = 0;
  ResponseHead head;
  std::string body;
  std::size_t largest_block = 0;
};

// Trusts the authority behind the test server's certificate. The default of 30 s is far above what
// a local transfer needs, so tests about other behaviour do not run into it.
auto trusting_client(std::chrono::milliseconds timeout = 30s) {
  return self_update::make_curl_client(HttpOptions{timeout, self_update::testing::test_ca_file()});
}

TEST(CurlClient, StreamsTheBodyInBlocksOfAtMost8192Bytes) {
  TestServer server;
  // The length is no multiple of 8192: 36 full blocks make 294,912 bytes and 5,089 remain, so a
  // short last block has to arrive too.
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
  // A chunked answer announces no length, which has to show as an absent value and not as 0.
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
  // 60 is libcurl's code for a peer certificate that could not be verified. The handshake fails
  // before any HTTP answer, hence the zero heads below.
  EXPECT_EQ(std::get<HttpError::Transport>(refused.error().value).code, 60) << fmt::format("{}", refused.error());
  EXPECT_EQ(untrusted.heads, 0);

  // The system's store does not know the test authority either.
  Recorder system_store;
  EXPECT_FALSE(self_update::make_curl_client()->get(server.base_url() + "x", system_store, {}).has_value());
  EXPECT_EQ(system_store.heads, 0);

  TestServer plain(false);
  plain.set("/x", Route{200, "x"});
  Recorder insecure;
  // The client here trusts the test authority and the route exists, so the scheme of the URL is
  // the only reason left to refuse. InsecureUrl instead of a Transport error, with no hit, shows
  // that the refusal comes before the request.
  const auto result = trusting_client()->get(plain.base_url() + "x", insecure, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<HttpError::InsecureUrl>());
  EXPECT_EQ(plain.hits("/x"), 0) << "nothing is sent over plain HTTP";
  // The scheme is compared without regard to case, and both slashes belong to the prefix.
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
  // The lambda borrows client, sink and the stop source by reference, so they are declared before
  // the future and outlive the task. The sink must not be read before result.get() has returned.
  auto result = std::async(std::launch::async, [&] { return client->get(server.base_url() + "hold", sink, stop.get_token()); });
  // The stop has to meet a transfer that is already waiting. Without this line it could come
  // before the request was sent, and the test would cover a different case.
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
  // The lower bound shows that the client really waited for its 1 s and did not fail at once for
  // another reason.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 20s);
}

}  // namespace

namespace {

using self_update::TransferLimits;
using self_update::testing::Identity;

// Gives -1 for a success and for errors of another kind. libcurl's codes are not negative, so -1
// cannot be mistaken for an expected code and a single comparison covers all three outcomes.
int transport_code(const tl::expected<void, HttpError>& result) {
  if (result || !result.error().is<HttpError::Transport>()) return -1;
  return std::get<HttpError::Transport>(result.error().value).code;
}

TEST(CurlClient, RefusesRedirectsToPlainHttpAndCertificatesThatDoNotFit) {
  TestServer plain(false);
  plain.set("/x", Route{200, "x"});
  TestServer server;
  // For a redirect route the second value is the target address, not a body. The first hop is
  // valid HTTPS, so only the step to the plain server can fail.
  server.set("/moved", Route{302, plain.base_url() + "x", Route::Mode::Redirect});
  Recorder redirected;
  EXPECT_EQ(transport_code(trusting_client()->get(server.base_url() + "moved", redirected, {})), 1)
      << "unsupported protocol";
  EXPECT_EQ(plain.hits("/x"), 0) << "nothing is sent over plain HTTP";
  EXPECT_TRUE(redirected.body.empty());

  // Both certificates fail with the same code 60: one is out of its validity period, the other is
  // made out to another host.
  for (const auto identity : {Identity::Expired, Identity::OtherHost}) {
    TestServer shown(identity);
    shown.set("/x", Route{200, "x"});
    Recorder sink;
    const auto result = trusting_client()->get(shown.base_url() + "x", sink, {});
    EXPECT_EQ(transport_code(result), 60) << fmt::format("{}", result.error());
    EXPECT_EQ(sink.heads, 0);
  }
}

TEST(CurlClient, AnExtraAuthorityIsTrustedBesidesTheOthers) {
  TestServer server;
  server.set("/x", Route{200, "x"});
  // The other authority stands for the system's store: the extra one is added to it.
  self_update::HttpOptions options{30s, self_update::testing::other_ca_file(), self_update::testing::test_ca_file()};
  // The other authority alone cannot verify this server, as an earlier test shows, so success here
  // depends on the extra file.
  Recorder sink;
  ASSERT_TRUE(self_update::make_curl_client(options)->get(server.base_url() + "x", sink, {}).has_value());
  EXPECT_EQ(sink.body, "x");

  // With the system's store and the extra authority: the test server is trusted through the latter.
  Recorder system_and_extra;
  EXPECT_TRUE(self_update::make_curl_client(HttpOptions{30s, {}, self_update::testing::test_ca_file()})
                  ->get(server.base_url() + "x", system_and_extra, {})
                  .has_value());

  Recorder unreadable;
  const auto missing =
      self_update::make_curl_client(HttpOptions{30s, {}, "/nonexistent/ca.pem"})->get(server.base_url() + "x", unreadable, {});
  // 77 is libcurl's code for a CA file that cannot be read.
  EXPECT_EQ(transport_code(missing), 77) << "a missing file fails, it never falls back to the store alone";
  // The two successful requests account for both hits; the client with the unreadable file did not
  // get as far as the route.
  EXPECT_EQ(server.hits("/x"), 2);
}

TEST(CurlClient, ADripFedAnswerEndsAtItsLimits) {
  TestServer server;
  // 10 bytes a second of 100,000: 2.7 hours without the limits.
  server.set("/drip", Route{200, pattern(100'000), Route::Mode::Drip, 100ms});
  const auto client = trusting_client();
  // Each case leaves one limit out of play. With 1 byte a second as the floor, the drip of 10 is
  // fast enough and only the total of 1.5 s can end it; with no total set, 10 bytes a second stay
  // below 1000 and the 1 s window ends it.
  const struct {
    const char* name;
    TransferLimits limits;
  } cases[] = {
      {"total time", TransferLimits{.total = 1500ms, .low_speed_bytes = 1, .low_speed_time = 30s}},
      {"low speed", TransferLimits{.total = {}, .low_speed_bytes = 1000, .low_speed_time = 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    const auto start = std::chrono::steady_clock::now();
    // Limits are given per call, so one client serves both cases.
    const auto result = client->get(server.base_url() + "drip", sink, {}, c.limits);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(transport_code(result), 28) << (result ? "" : fmt::format("{}", result.error()));
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 60s) << "bounded by the limit, not by the body";
    // At 10 bytes a second about 15 bytes arrive in 1.5 s, so 1000 leaves wide room and still
    // proves that the body was cut short.
    EXPECT_LT(sink.body.size(), 1000u);
  }
}

}  // namespace
