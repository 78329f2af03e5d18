#include "drive/request/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "support/stub_http_server.h"
#include "support/support.h"

namespace dravo::drive::request {
namespace {

using namespace std::chrono_literals;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// A status other than the expected one becomes the fixed text with the received status; an earlier
// transport error stays as it was.
TEST(RequestTest, CheckHTTPResponseNamesTheStatusAndKeepsTransportErrors) {
  StubHttpServer server([](const StubRequest& r) {
    StubReply out;
    out.status = r.uri == "/partial" ? 206 : 200;
    out.body = "hello";
    out.headers["X-Answer"] = "yes";
    return out;
  });
  auto client = NewClient();

  Response ok = client->Request("GET", server.base() + "/ok");
  ok.CheckHTTPResponse(200);
  ASSERT_FALSE(ok.Err());
  EXPECT_EQ(ok.StatusCode(), 200);
  EXPECT_EQ(ok.Header("x-answer"), "yes");
  EXPECT_EQ(ok.ContentLength(), 5);
  EXPECT_EQ(ok.GetResponse(), "hello");

  Response partial = client->Request("GET", server.base() + "/partial");
  partial.CheckHTTPResponse(200);
  ASSERT_TRUE(partial.Err());
  EXPECT_STREQ(partial.Err()->what(), "服务器返回非正常HTTP状态206");
  EXPECT_THROW(partial.GetResponse(), RequestError);

  Response down = client->Request("GET", "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/");
  ASSERT_TRUE(down.Err());
  std::string transport = down.Err()->what();
  down.CheckHTTPResponse(200);
  EXPECT_EQ(down.Err()->what(), transport);
  EXPECT_EQ(transport.find("服务器返回"), std::string::npos);
}

// Header names go out in canonical form; a list under one name goes out as one value joined by
// single spaces; a later WithHeader replaces the list of the same name.
TEST(RequestTest, HeadersAreCanonicalAndJoined) {
  StubRequest seen;
  StubHttpServer server([&seen](const StubRequest& r) {
    seen = r;
    return StubReply{};
  });
  auto client = NewClient({WithHeader({{"x-default", {"a"}}})});
  Response r = client->Request(
      "GET", server.base() + "/",
      {}, {WithHeader({{"cache-control", {"no-cache", "no-store", "must-revalidate"}}}),
           WithHeader({{"X-DEFAULT", {"b", "c"}}})});
  ASSERT_FALSE(r.CheckHTTPResponse(200).Err());
  ASSERT_TRUE(seen.headers.count("Cache-Control"));
  EXPECT_EQ(seen.headers["Cache-Control"], "no-cache no-store must-revalidate");
  EXPECT_EQ(seen.headers["X-Default"], "b c");

  // The call's options never reach the client's defaults.
  client->Request("GET", server.base() + "/").GetResponse();
  EXPECT_EQ(seen.headers["X-Default"], "a");
  EXPECT_EQ(seen.headers.count("Cache-Control"), 0u);
}

// A large answer is pulled through the stream with bounded buffering and arrives whole, from its
// first byte; the stream cannot move and says so.
TEST(RequestTest, StreamsLargeBodiesAndAnswersOnlyTheTrivialSeeks) {
  constexpr long long kSize = 24LL << 20;
  StubHttpServer server([](const StubRequest& r) {
    StubReply out;
    out.body_writer = [](std::ostream& os) {
      std::string block(64 * 1024, '\0');
      for (long long sent = 0; sent < kSize; sent += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((sent + i) % 251);
        os.write(block.data(), block.size());
      }
    };
    out.content_length = r.uri == "/chunked" ? -1 : kSize;
    return out;
  });
  auto client = NewClient();
  auto stream = client->Request("GET", server.base() + "/sized").CheckHTTPResponse(200).GetRSCloser();
  EXPECT_EQ(stream->Size(), kSize);
  EXPECT_EQ(stream->Seek(0, 0), 0);
  EXPECT_EQ(stream->Seek(0, 2), kSize);
  for (auto [off, whence] : {std::pair{10, 0}, {0, 1}, {5, 2}}) {
    try {
      stream->Seek(off, whence);
      ADD_FAILURE() << "seek " << off << "," << whence << " succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "not implemented");
    }
  }
  // The first 512-byte read gives real content.
  std::vector<char> buf(512);
  long long total = 0;
  bool ok = true;
  for (;;) {
    std::size_t got = stream->Read(buf.data(), buf.size());
    if (got == 0) break;
    for (std::size_t i = 0; i < got && ok; ++i) ok = buf[i] == static_cast<char>((total + i) % 251);
    total += got;
    if (buf.size() == 512) buf.resize(100000);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(total, kSize);
  stream->Close();

  auto chunked = client->Request("GET", server.base() + "/chunked").GetRSCloser();
  EXPECT_EQ(chunked->Size(), -1);
  EXPECT_EQ(chunked->Seek(0, 2), -1);
  test::TempDir dir;
  // Closing early aborts the transfer without reading the rest.
  char one[1];
  EXPECT_EQ(chunked->Read(one, 1), 1u);
  chunked->Close();
  EXPECT_EQ(chunked->Read(one, 1), 0u);

  auto to_file = client->Request("GET", server.base() + "/chunked");
  EXPECT_EQ(to_file.WriteToFile((dir.path() / "out").string()), kSize);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out"), static_cast<std::uintmax_t>(kSize));
}

// A streamed upload declares the length a seekable body gives, a non-seekable one goes chunked,
// and a declared length of 0 drops the body.
TEST(RequestTest, UploadsStreamsWithTheirLength) {
  StubRequest seen;
  StubHttpServer server([&seen](const StubRequest& r) {
    seen = r;
    return StubReply{};
  });
  test::TempDir dir;
  std::string content(3 << 20, 'x');
  test::WriteFile(dir.path() / "in", content);
  auto client = NewClient();

  auto file = std::make_shared<response::FileRSCloser>((dir.path() / "in").string());
  ASSERT_FALSE(client->Request("PUT", server.base() + "/up", file).CheckHTTPResponse(200).Err());
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.content_length, static_cast<long long>(content.size()));
  EXPECT_EQ(seen.body, content);

  struct Unseekable : response::RSCloser {
    response::StringRSCloser inner{"streamed body"};
    void Close() override {}
    std::size_t Read(char* b, std::size_t n) override { return inner.Read(b, n); }
    std::int64_t Seek(std::int64_t, int) override { throw std::runtime_error("not implemented"); }
  };
  ASSERT_FALSE(client->Request("POST", server.base() + "/up", std::make_shared<Unseekable>()).Err());
  EXPECT_TRUE(seen.chunked);
  EXPECT_EQ(seen.body, "streamed body");

  ASSERT_FALSE(client->Request("POST", server.base() + "/up", "dropped", {WithContentLength(0)}).Err());
  EXPECT_EQ(seen.body, "");
}

// The time limit covers the whole request; 0 removes it; a cancelled context aborts. The slow
// answer never comes by itself: the server holds it until the test lets it go, so a request that
// returned first was ended by its limit or its context.
TEST(RequestTest, TimeLimitAndCancellation) {
  test::Gate release;
  StubHttpServer server([&release](const StubRequest& r) {
    if (r.uri == "/slow") release.Wait();
    else std::this_thread::sleep_for(600ms);
    StubReply out;
    out.body = "late";
    return out;
  });
  struct Released {
    test::Gate& gate;
    ~Released() { gate.Open(); }
  } at_end{release};
  auto client = NewClient({WithTimeout(200ms)});
  Response slow = client->Request("GET", server.base() + "/slow");
  EXPECT_TRUE(slow.Err());
  EXPECT_FALSE(release.IsOpen());

  // Longer than the client's 200 ms, which the request's own 0 lifts.
  Response unlimited = client->Request("GET", server.base() + "/medium", {}, {WithTimeout(0ms)});
  ASSERT_FALSE(unlimited.Err()) << unlimited.Err()->what();
  EXPECT_EQ(unlimited.GetResponse(), "late");

  Context ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Response cancelled = client->Request("GET", server.base() + "/slow", {}, {WithTimeout(0ms), WithContext(ctx)});
  canceller.join();
  ASSERT_TRUE(cancelled.Err());
  EXPECT_STREQ(cancelled.Err()->what(), "context canceled");
  EXPECT_FALSE(release.IsOpen());
}

// A body that goes silent ends after the idle limit while one that keeps coming does not; an
// abort check ends the wait as soon as it answers true. The silent body waits on a gate the test
// opens only at its end, so any early end was the client's.
TEST(RequestTest, IdleLimitAndAbortCheck) {
  test::Gate release;
  StubHttpServer server([&release](const StubRequest& r) {
    StubReply out;
    const std::string uri = r.uri;
    out.body_writer = [&release, uri](std::ostream& os) {
      os << "first";
      os.flush();
      if (uri == "/silent") {
        release.Wait();
      } else {
        for (int i = 0; i < 6; ++i) {
          std::this_thread::sleep_for(500ms);
          os << "more";
          os.flush();
        }
      }
    };
    return out;
  });
  struct Released {
    test::Gate& gate;
    ~Released() { gate.Open(); }
  } at_end{release};
  auto client = NewClient({WithTimeout(0ms)});
  Response silent = client->Request("GET", server.base() + "/silent", {}, {WithIdleTimeout(300ms)});
  ASSERT_FALSE(silent.Err());
  std::string got;
  EXPECT_THROW(silent.WriteTo([&](const char* p, std::size_t n) { got.append(p, n); }), RequestError);
  EXPECT_EQ(got, "first");
  EXPECT_FALSE(release.IsOpen());

  // Pieces 500 ms apart for 3 s in all: the limit counts silence, not the whole transfer.
  Response steady = client->Request("GET", server.base() + "/steady", {}, {WithIdleTimeout(2000ms)});
  EXPECT_EQ(steady.GetResponse(), "first" + std::string("more") + "more" + "more" + "more" + "more" + "more");

  std::atomic<bool> stop{false};
  Response aborted = client->Request("GET", server.base() + "/silent", {}, {WithAbortWhen([&] { return stop.load(); })});
  ASSERT_FALSE(aborted.Err());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  try {
    aborted.GetResponse();
    ADD_FAILURE() << "the abort check did not end the transfer";
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "aborted");
  }
  stopper.join();
  EXPECT_FALSE(release.IsOpen());
}

// The common JSON answer decodes; anything else is the JSON error.
TEST(RequestTest, DecodeResponse) {
  StubHttpServer server([](const StubRequest& r) {
    StubReply out;
    out.body = r.uri == "/json" ? R"({"code":3,"data":{"a":1},"msg":"m","error":"e"})" : "<html>";
    return out;
  });
  auto client = NewClient({WithEndpoint(server.base() + "/api/")});
  // Targets resolve against the endpoint as relative references.
  auto decoded = client->Request("GET", "../json").DecodeResponse();
  EXPECT_EQ(decoded.code, 3);
  EXPECT_EQ(decoded.data, R"({"a":1})");
  EXPECT_EQ(decoded.msg, "m");
  EXPECT_EQ(decoded.error, "e");
  EXPECT_ANY_THROW(client->Request("GET", "/html").DecodeResponse());
}

// A clock the limiter's waits move on, each wait counted: the waits come out exact.
class ManualClock final : public LimiterClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  void Sleep(std::chrono::steady_clock::duration d) override {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += d;
    slept_ += d;
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += d;
  }
  // What the limiter waited since the last call.
  std::chrono::steady_clock::duration TakeSlept() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(slept_, {});
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::duration slept_{};
};

// One token bucket per key, full at start, earning `rate` tokens a second; a rate or burst change
// replaces it with a full one; a waiter leaves when its context ends and gives its token back.
TEST(LimiterTest, PacesPerTokenAndReplacesChangedBuckets) {
  auto clock = std::make_shared<ManualClock>();
  auto limiter = NewMultipleBucketLimiter(clock);
  Context ctx;
  auto waited = [&](const Context& c, const std::string& token, double rate, int burst) {
    limiter->Limit(c, token, rate, burst);
    return clock->TakeSlept();
  };
  using D = std::chrono::steady_clock::duration;
  EXPECT_EQ(waited(ctx, "a", 5, 1), D(0ms));
  EXPECT_EQ(waited(ctx, "a", 5, 1), D(200ms));  // the one token is spent: one fifth of a second
  EXPECT_EQ(waited(ctx, "b", 5, 1), D(0ms));    // other tokens do not wait
  EXPECT_EQ(waited(ctx, "a", 5, 2), D(0ms));    // new burst: a full bucket of two
  EXPECT_EQ(waited(ctx, "a", 5, 2), D(0ms));
  EXPECT_EQ(waited(ctx, "a", 5, 2), D(200ms));
  EXPECT_EQ(waited(ctx, "a", 5, 1), D(0ms));    // burst back to 1: replaced again
  clock->Advance(100ms);                        // half a token earned meanwhile
  EXPECT_EQ(waited(ctx, "a", 5, 1), D(100ms));

  Context cancelled;
  cancelled.Cancel();
  EXPECT_EQ(waited(cancelled, "slow", 0.1, 1), D(0ms));
  EXPECT_EQ(waited(cancelled, "slow", 0.1, 1), D(0ms));  // would wait ten seconds
  EXPECT_EQ(waited(ctx, "slow", 0.1, 1), D(10s)) << "the cancelled waiter gave its token back";
}

// Requests with a rate go through the process limiter.
TEST(LimiterTest, RequestHonoursTps) {
  std::atomic<int> hits{0};
  StubHttpServer server([&hits](const StubRequest&) {
    ++hits;
    return StubReply{};
  });
  auto client = NewClient({WithTPSLimit("request-test", 10, 1)});
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(client->Request("GET", server.base() + "/").Err());
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(hits.load(), 4);
}

}  // namespace
}  // namespace dravo::drive::request
