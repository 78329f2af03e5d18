// Typed binding of request bodies: the common request record and the strict and lenient binders,
// dispatched through the engine so that a refused body ends in the engine's failure reply.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/engine.h"

namespace dravo::test {
namespace {

namespace router = dravo::router;
using nlohmann::json;

// An in-memory exchange: the request body from a string, the reply captured.
class FakeExchange : public router::Exchange {
 public:
  explicit FakeExchange(std::string body) : in_(body), length_(static_cast<std::int64_t>(body.size())) {}
  std::istream& RequestBody() override { return in_; }
  std::int64_t RequestLength() const override { return length_; }
  std::ostream& SendHead(int status, const router::HeaderMap&, std::int64_t) override {
    status_ = status;
    return out_;
  }
  void TakeOver(const router::ConnectionHandler&) override {}
  std::string ClientAddress() const override { return "127.0.0.1:1"; }
  int status_ = 0;
  std::istringstream in_;
  std::ostringstream out_;
  std::int64_t length_;
};

struct Reply {
  int http;
  json body;
};

Reply Post(const router::Engine& engine, const std::string& path, const std::string& body) {
  FakeExchange ex(body);
  router::Context ctx(ex, "POST", path, {{"Content-Type", "application/json"}});
  engine.Serve(ctx);
  return {ex.status_, json::parse(ex.out_.str(), nullptr, false)};
}

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Handle("POST", "/strict", {[](router::Context& c) {
                     c.JSON(200, router::BindStrict<router::CommonPost>(c));
                   }});
    engine_.Handle("POST", "/lenient", {[](router::Context& c) {
                     std::string why;
                     auto req = router::BindLenient<router::CommonPost>(c, &why);
                     if (!req) return c.JSON(200, {{"status", -1}, {"msg", "bad"}, {"why", !why.empty()}});
                     c.JSON(200, *req);
                   }});
  }
  router::Engine engine_;
};

// Every key of the record binds with its own JSON type; absent and null keys keep their zero
// value, unknown keys are ignored, and an integral number written with a fraction still counts.
TEST_F(BindTest, CommonPostBindsEveryKey) {
  auto r = Post(engine_, "/strict",
                R"({"page":2,"limit":30,"id":7,"uid":9,"libid":4,"groupid":5,"capacity":10,"saomiaoid":3,)"
                R"("david":6,"fileid":"f","driveid":"d","keywords":" k ","sn":"s","password":"p","unit":"GB",)"
                R"("fileids":["a","b"],"backup":true,"extra":{"x":1}})");
  ASSERT_EQ(r.http, 200);
  EXPECT_EQ(r.body, json::parse(R"({"page":2,"limit":30,"id":7,"uid":9,"libid":4,"groupid":5,"capacity":10,)"
                                R"("saomiaoid":3,"david":6,"fileid":"f","driveid":"d","keywords":" k ","sn":"s",)"
                                R"("password":"p","unit":"GB","fileids":["a","b"],"backup":true})"));

  r = Post(engine_, "/strict", R"({"id":null,"page":3.0,"fileids":null})");
  ASSERT_EQ(r.http, 200);
  EXPECT_EQ(r.body["id"], 0);
  EXPECT_EQ(r.body["page"], 3);
  EXPECT_EQ(r.body["fileids"], json::array());
  EXPECT_EQ(r.body["backup"], false);
}

// A body that is not a JSON object, or a known key of the wrong JSON type, is refused: the strict
// binder answers HTTP 400 {"status":-1,"msg":"参数错误"} through the engine, the lenient one lets the
// handler answer (HTTP 200 here) and gives a reason.
TEST_F(BindTest, WrongTypesAreRefused) {
  const char* bodies[] = {
      "",
      "not json",
      "[1,2]",
      R"("text")",
      R"({"page":"x"})",
      R"({"id":"5"})",
      R"({"id":1.5})",
      R"({"uid":true})",
      R"({"id":18446744073709551615})",
      R"({"driveid":12})",
      R"({"password":{"a":1}})",
      R"({"fileids":"a"})",
      R"({"fileids":["a",3]})",
      R"({"backup":1})",
      R"({"backup":"true"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto strict = Post(engine_, "/strict", body);
    EXPECT_EQ(strict.http, 400);
    EXPECT_EQ(strict.body, json::parse(R"({"status":-1,"msg":"参数错误"})"));
    auto lenient = Post(engine_, "/lenient", body);
    EXPECT_EQ(lenient.http, 200);
    EXPECT_EQ(lenient.body, json::parse(R"({"status":-1,"msg":"bad","why":true})"));
  }
}

// The chat and assistant records take an integer only written as one: a whole number with a
// fraction, text, or a number beyond the signed range is refused, in a list as alone; absent and
// null keep the value.
TEST(BindMembers, IntegersWithoutFraction) {
  struct Case {
    const char* body;
    bool taken;
    std::int64_t value;
  } cases[] = {{R"({"n":3})", true, 3},          {R"({"n":-5})", true, -5},
               {R"({"n":null})", true, 42},      {R"({})", true, 42},
               {R"({"n":3.0})", false, 0},       {R"({"n":"3"})", false, 0},
               {R"({"n":true})", false, 0},      {R"({"n":9223372036854775807})", true, 9223372036854775807},
               {R"({"n":9223372036854775808})", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::int64_t n = 42;
    if (c.taken) {
      EXPECT_NO_THROW(router::bind::IntNoFraction(json::parse(c.body), "n", n));
      EXPECT_EQ(n, c.value);
    } else {
      EXPECT_THROW(router::bind::IntNoFraction(json::parse(c.body), "n", n), json::type_error);
    }
  }
  std::vector<std::int64_t> list = {7};
  router::bind::IntsNoFraction(json::parse(R"({"l":[1,-2]})"), "l", list);
  EXPECT_EQ(list, (std::vector<std::int64_t>{1, -2}));
  for (const char* body : {R"({"l":[1,2.0]})", R"({"l":[9223372036854775808]})", R"({"l":["1"]})", R"({"l":1})"}) {
    EXPECT_THROW(router::bind::IntsNoFraction(json::parse(body), "l", list), json::type_error) << body;
  }
  EXPECT_EQ(list, (std::vector<std::int64_t>{1, -2}));
}

// A body nesting deeper than 64 or holding more than 100,000 values is refused like one that is
// not JSON; one just within both bounds binds. A route may take a larger count.
TEST_F(BindTest, JsonBoundsAreKept) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto values = [](int n) {  // {"extra":[1,1,...],"id":3} holds n values in all
    std::string s = "{\"id\":3,\"extra\":[";
    for (int i = 0; i < n - 3; ++i) s += i ? ",1" : "1";
    return s + "]}";
  };
  struct Case {
    const char* name;
    std::string body;
    bool bound;
  } cases[] = {
      {"depth 64", "{\"id\":3,\"extra\":" + nested(63) + "}", true},
      {"depth 65", "{\"id\":3,\"extra\":" + nested(64) + "}", false},
      {"100,000 values", values(100000), true},
      {"100,001 values", values(100001), false},
  };
  // The bodies are larger than the default body limit: the routes here take 1 MiB.
  auto route = [](std::size_t values) {
    return std::vector<router::Handler>{[values](router::Context& c) {
                                          c.SetBodyLimit(1 << 20);
                                          if (values) c.SetJsonValueLimit(values);
                                        },
                                        [](router::Context& c) {
                                          std::string why;
                                          auto req = router::BindLenient<router::CommonPost>(c, &why);
                                          if (!req) return c.JSON(200, {{"status", -1}, {"msg", "bad"}});
                                          c.JSON(200, *req);
                                        },
                                        [](router::Context& c) { c.JSON(200, router::BindStrict<router::CommonPost>(c)); }};
  };
  router::Engine engine, larger;
  auto lenient = route(0), strict = route(0);
  lenient.pop_back();
  strict.erase(strict.begin() + 1);
  engine.Handle("POST", "/lenient", lenient);
  engine.Handle("POST", "/strict", strict);
  auto strict_larger = route(200000);
  strict_larger.erase(strict_larger.begin() + 1);
  larger.Handle("POST", "/strict", strict_larger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Post(engine, "/strict", c.body);
    EXPECT_EQ(s.http, c.bound ? 200 : 400);
    EXPECT_EQ(s.body.value("msg", ""), c.bound ? "" : "参数错误");
    if (c.bound) { EXPECT_EQ(s.body["id"], 3); }
    auto l = Post(engine, "/lenient", c.body);
    EXPECT_EQ(l.http, 200);
    EXPECT_EQ(l.body.value("msg", ""), c.bound ? "" : "bad");
  }
  EXPECT_EQ(Post(larger, "/strict", values(100001)).http, 200);
}

// The body stays readable after a binding, so a middleware and the handler can both bind it.
TEST_F(BindTest, BodyCanBeBoundTwice) {
  router::Engine engine;
  engine.Handle("POST", "/twice", {[](router::Context& c) {
                                     auto first = router::BindStrict<router::CommonPost>(c);
                                     auto second = router::BindStrict<router::CommonPost>(c);
                                     c.JSON(200, {{"a", first.id}, {"b", second.id}});
                                   }});
  auto r = Post(engine, "/twice", R"({"id":12})");
  EXPECT_EQ(r.body, json::parse(R"({"a":12,"b":12})"));
}

}  // namespace
}  // namespace dravo::test
