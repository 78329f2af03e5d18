// The router, CORS layer, entry pages and embedded files, spoken to over HTTP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DravoServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DravoServer* server_;
};
DravoServer* ServerTest::server_ = nullptr;

// Any path without a route, of any method, answers the entry page with status 200 and the hidden
// footer after it; paths are case-sensitive and a route of another method does not count.
TEST_F(ServerTest, UnknownPathsGetTheEntryPage) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/files/abc"}, {"POST", "/api/nothing"}, {"DELETE", "/x/y/z"},
               {"GET", "/API/confirminstall"}, {"GET", "/api/confirminstall"}, {"PUT", "/"}};
  for (const auto& c : cases) {
    auto r = server_->Request(c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_NE(r.body.find("<div id=\"app\"></div>"), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("/assets/assets/index.js"), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("id=\"footercopyright\""), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("display:none;\"> </div>"), std::string::npos) << c.path;
  }
  // The page names the modules of the sign-in screen and their style sheets at once, each a
  // content-named file the server holds, the sign-in screen's own among them.
  auto page = server_->Get("/login");
  struct Kind {
    const char* rel;
    const char* suffix;
  } kinds[] = {{"modulepreload", ".js"}, {"stylesheet", ".css"}};
  for (const auto& k : kinds) {
    size_t named = 0, at = 0;
    bool login = false;
    const std::string folder = "/assets/assets/h/";
    const std::string head_of = std::string("<link rel=\"") + k.rel + "\" crossorigin href=\"" + folder;
    while ((at = page.body.find(head_of, at)) != std::string::npos) {
      at += head_of.size();
      const std::string name = page.body.substr(at, page.body.find('"', at) - at);
      EXPECT_TRUE(name.ends_with(k.suffix)) << name;
      EXPECT_EQ(server_->Get(folder + name).status, 200) << name;
      login |= name.rfind("signin-", 0) == 0;
      ++named;
    }
    EXPECT_GT(named, 0u) << k.rel << page.body;
    EXPECT_TRUE(login) << k.rel << page.body;
  }
  // Without a session cookie the page carries what the token check answers without a token;
  // with one it carries nothing, and the browser asks.
  const std::string tag = "<script type=\"application/json\" id=\"dravo-session\">";
  const auto from = page.body.find(tag);
  ASSERT_NE(from, std::string::npos) << page.body;
  const auto carried = nlohmann::json::parse(
      page.body.substr(from + tag.size(), page.body.find("</script>", from) - from - tag.size()), nullptr, false);
  EXPECT_EQ(carried, server_->Post("/api/checktoken", nlohmann::json::object()).Json()) << carried;
  EXPECT_EQ(server_->Get("/login", {{"Cookie", "token=abc"}}).body.find(tag), std::string::npos);
  // HEAD of a GET-only route gets the fallback too.
  auto head = server_->Request("HEAD", "/thirdapp");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
}

// A path that has a route only with its trailing "/" toggled is redirected: 301 for GET, 307
// otherwise, with the query kept.
TEST_F(ServerTest, TrailingSlashRedirects) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {{"GET", "/s/abc/", 301, "/s/abc"},
               {"GET", "/thirdapp/?a=1", 301, "/thirdapp?a=1"},
               {"POST", "/api/confirminstall/", 307, "/api/confirminstall"},
               {"GET", "/avatar", 301, "/avatar/"}};
  for (const auto& c : cases) {
    auto r = server_->Request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path;
  }
}

// A preflight from a foreign origin is answered 204 with the CORS headers without reaching any
// route; same-origin requests get no CORS headers; the allowed origin is "*", never echoed.
TEST_F(ServerTest, CorsLayer) {
  for (const char* path : {"/api/confirminstall", "/anything/at/all", "/webdav/x"}) {
    auto r = server_->Request("OPTIONS", path, "", {{"Origin", "https://elsewhere.example"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "PUT,PATCH,GET,POST,OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
              "Origin,Content-Length,Content-Type,Authorization,Cookie,X-Requested-With");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
    EXPECT_TRUE(r.body.empty());
  }
  std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  auto same = server_->Request("OPTIONS", "/x", "", {{"Origin", own}});
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.HasHeader("Access-Control-Allow-Origin"));
  auto post = server_->Request("POST", "/api/confirminstall", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(post.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(post.Header("Access-Control-Allow-Credentials"), "true");
}

// "/assets/" serves embedded files with the content hash as ETag and a one-year lifetime; an
// exact If-None-Match answers 304; anything outside the table is 404 with no body.
TEST_F(ServerTest, AssetsWithEtag) {
  auto r = server_->Get("/assets/index.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000");
  std::string etag = r.Header("ETag");
  EXPECT_EQ(etag.size(), 64u);
  EXPECT_NE(r.body.find("<div id=\"app\">"), std::string::npos);

  auto again = server_->Get("/assets/index.html", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(server_->Get("/assets/index.html", {{"If-None-Match", "\"" + etag + "\""}}).status, 200);

  EXPECT_EQ(server_->Get("/assets/background.jpg").Header("Content-Type"), "image/jpeg");
  // The placeholder a video without a cover is sent to.
  EXPECT_EQ(server_->Get("/assets/loadingerror.png").Header("Content-Type"), "image/png");
  // A large file goes out from the server's in-memory copy: the same bytes, whole.
  // The largest file of the bundle, whatever the build names its parts.
  std::string largest;
  std::uintmax_t most = 0;
  const std::filesystem::path bundle = std::filesystem::path(DRAVO_SOURCE_DIR) / "assets/assets";
  for (const auto& e : std::filesystem::recursive_directory_iterator(bundle)) {
    if (e.is_regular_file() && e.file_size() > most) {
      most = e.file_size();
      largest = std::filesystem::relative(e.path(), bundle).string();
    }
  }
  auto large = server_->Get("/assets/assets/" + largest);
  ASSERT_EQ(large.status, 200);
  EXPECT_GT(large.body.size(), 64u << 10);
  EXPECT_EQ(large.Header("Content-Length"), std::to_string(large.body.size()));
  EXPECT_EQ(Sha256Hex(large.body), large.Header("ETag"));
  for (const char* path : {"/assets/", "/assets/nothing", "/assets/../conf/config.yaml", "/assets/%2e%2e/conf/config.yaml"}) {
    auto miss = server_->Get(path);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_TRUE(miss.body.empty()) << path;
  }
}

// The browser application's text files go out in the compressed form the browser accepts,
// made at build time (brotli first, then gzip), each form with its own ETag and Vary on the
// encoding; files named after their content may be kept for a year, the entries the pages load
// by fixed names are revalidated, and so is the entry page itself.
TEST_F(ServerTest, AssetsCompressedAndCachedByName) {
  const std::filesystem::path bundle = std::filesystem::path(DRAVO_SOURCE_DIR) / "assets/assets";
  std::string hashed;  // a script of the bundle named after its content, large enough to be compressed
  for (const auto& e : std::filesystem::directory_iterator(bundle / "h"))
    if (e.path().extension() == ".js" && std::filesystem::exists(e.path().string() + ".br")) hashed = e.path().filename();
  ASSERT_FALSE(hashed.empty());
  struct Case {
    std::string accept;
    const char* encoding;  // "" for the plain bytes
  };
  const Case cases[] = {
      {"gzip, deflate, br", "br"}, {"gzip", "gzip"},     {"br;q=0, gzip;q=0.5", "gzip"}, {"*", "br"},
      {"", ""},                    {"identity", ""},     {"gzip;q=0, br;q=0", ""},       {"*;q=0", ""},
      {"BR", "br"},                {"deflate, gzip;q=0.000", ""},
  };
  for (const std::string& file : {std::string("index.js"), "h/" + hashed}) {
    const std::string disk = bundle / file;
    const std::string plain = ReadFile(disk);
    for (const auto& c : cases) {
      SCOPED_TRACE(file + " / " + c.accept);
      auto r = server_->Get("/assets/assets/" + file, {{"Accept-Encoding", c.accept}});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
      EXPECT_EQ(r.Header("Content-Type"), "application/javascript");
      const std::string sent = std::string(c.encoding) == "br"     ? ReadFile(disk + ".br")
                               : std::string(c.encoding) == "gzip" ? ReadFile(disk + ".gz")
                                                                   : plain;
      EXPECT_EQ(r.body, sent);
      EXPECT_EQ(r.Header("ETag"), Sha256Hex(sent));
      EXPECT_EQ(r.Header("Cache-Control"), file == "index.js" ? "no-cache" : "public, max-age=31536000, immutable");
      // The ETag of one form answers 304 for that form only.
      auto again = server_->Get("/assets/assets/" + file, {{"Accept-Encoding", c.accept}, {"If-None-Match", Sha256Hex(sent)}});
      EXPECT_EQ(again.status, 304);
      EXPECT_TRUE(again.body.empty());
      EXPECT_EQ(again.Header("Cache-Control"), r.Header("Cache-Control"));
      auto other = server_->Get("/assets/assets/" + file, {{"Accept-Encoding", c.accept}, {"If-None-Match", Sha256Hex(plain + "x")}});
      EXPECT_EQ(other.status, 200);
    }
  }
  // The gzip form is the same script.
  {
    auto r = server_->Get("/assets/assets/index.js", {{"Accept-Encoding", "gzip"}});
    TempDir dir;
    WriteFile(dir.path() / "index.js.gz", r.body);
    EXPECT_EQ(utils::RunProgram({"gzip", "-dc", (dir.path() / "index.js.gz").string()}, std::chrono::seconds(30)).out,
              ReadFile(bundle / "index.js"));
  }
  // A file without a compressed form says nothing of encodings.
  EXPECT_FALSE(server_->Get("/assets/background.jpg", {{"Accept-Encoding", "br"}}).HasHeader("Vary"));
  // The entry page: revalidated, with an ETag of its bytes.
  auto page = server_->Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("ETag"), Sha256Hex(page.body));
  auto same = server_->Get("/", {{"If-None-Match", page.Header("ETag")}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
}

// "/static/:filename" serves the local assets folder, falls back to the built-in copy by a 302,
// and refuses any ".." segment, also one hidden behind "\".
TEST_F(ServerTest, StaticFiles) {
  auto miss = server_->Get("/static/background.jpg");
  EXPECT_EQ(miss.status, 302);
  EXPECT_EQ(miss.Header("Location"), "/assets/background.jpg");

  std::filesystem::create_directories(server_->home() / "assets");
  WriteFile(server_->home() / "assets/note.txt", "local file");
  auto hit = server_->Get("/static/note.txt");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "local file");
  EXPECT_EQ(hit.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(hit.Header("Last-Modified").empty());
  auto range = server_->Get("/static/note.txt", {{"Range", "bytes=6-"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "file");

  WriteFile(server_->home() / "secret.txt", "secret");
  for (const char* path : {"/static/..", "/static/..%5Csecret.txt", "/static/x%5C..%5C..%5Csecret.txt"}) {
    auto r = server_->Get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "invalid URL path") << path;
  }
}

// Avatars are files users uploaded: they go out for their own type and sandboxed.
TEST_F(ServerTest, AvatarsAreSandboxed) {
  std::filesystem::create_directories(server_->home() / "thumb/avatar");
  WriteFile(server_->home() / "thumb/avatar/a.png", "\x89PNG");
  auto r = server_->Get("/avatar/a.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
}

// Requests a hostile client sends to the real routes: a decoded CR LF in a static path never
// becomes a header of the redirect, HTTP/1.0 without Host is served, and sign-in bodies beyond
// their small limit are refused with 413 before they are parsed.
TEST_F(ServerTest, HostileRequests) {
  auto injected = RawHttp(server_->port(), "127.0.0.1", "GET", "/static/x%0d%0aSet-Cookie:%20a=1");
  EXPECT_NE(injected.status, 0);
  EXPECT_FALSE(injected.HasHeader("Set-Cookie"));
  EXPECT_EQ(injected.Header("Location").find('\n'), std::string::npos);

  RawConnection old(server_->port());
  ASSERT_TRUE(old.Send("GET /s HTTP/1.0\r\n\r\n"));
  HttpReply page = ParseReply(old.ReadUntilClose(std::chrono::seconds(10)));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("页面错误"), std::string::npos);

  const std::string padding(16 << 10, ' ');  // the sign-in form takes 8 KiB
  auto big = server_->Request("POST", "/api/checklogin", "{\"username\":\"a\",\"password\":\"b\"}" + padding);
  EXPECT_EQ(big.status, 413);
  auto small = server_->Request("POST", "/api/checklogin", "{\"username\":\"a\",\"password\":\"b\"}" + std::string(1000, ' '));
  EXPECT_NE(small.status, 413);
}

// A refusal sent before the body is read reaches a client that writes its whole body before it
// reads (as python-requests does): the server ends its side after the reply and reads away what
// still comes, instead of closing on unread bytes, which resets the connection under the reply.
TEST_F(ServerTest, RefusalsReachClientsThatWriteTheWholeBodyFirst) {
  struct Case {
    const char* what;
    std::string head;
    size_t body;
    int status;
  };
  const auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n"; };
  const Case cases[] = {
      {"a sign-in beyond its limit", "POST /api/checklogin HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n",
       8 << 20, 413},
      {"a large body beyond the limit", "POST /api/checklogin HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n",
       40 << 20, 413},
      {"a head refused before any handler", "POST /api/checklogin HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 4 << 20, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head + length(c.body)));
    ASSERT_TRUE(conn.Send(std::string(c.body, 'x')));
    bool closed = false;
    const HttpReply reply = ParseReply(conn.ReadUntilClose(std::chrono::seconds(120), &closed));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(closed);
  }
}

// The share page shows "页面错误" without a share id, else the id in a hidden element (escaped),
// and its footer is shown.
TEST_F(ServerTest, SharePage) {
  auto none = server_->Get("/s");
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("<div>页面错误</div>"), std::string::npos);
  EXPECT_EQ(none.body.find("id=\"shareid\""), std::string::npos);

  auto one = server_->Get("/s/abc");
  EXPECT_NE(one.body.find("<span id=\"shareid\" style=\"display:none\">abc</span>"), std::string::npos);
  EXPECT_NE(one.body.find("display:block;\">"), std::string::npos);
  EXPECT_NE(one.body.find("/assets/assets/share.js"), std::string::npos);

  auto nasty = server_->Get("/s/%3Cscript%3Ex%22");
  EXPECT_EQ(nasty.body.find("<script>x"), std::string::npos);
  EXPECT_NE(nasty.body.find(">&lt;script&gt;x&quot;</span>"), std::string::npos);

  auto partner = server_->Get("/thirdapp");
  EXPECT_NE(partner.body.find("/assets/assets/thirdapp.js"), std::string::npos);
  EXPECT_EQ(partner.body.find("footercopyright"), std::string::npos);
}

// A request body that the handler leaves unread does not spoil the next request on the same
// keep-alive connection.
TEST_F(ServerTest, KeepAliveAfterUnreadBody) {
  std::string big(300000, 'x');
  auto first = server_->Request("POST", "/files/unknown", big);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(server_->Get("/assets/index.html").status, 200);
}

}  // namespace
}  // namespace dravo::test
