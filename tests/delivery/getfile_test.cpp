/*
 * Checks signed file delivery over HTTP against a running server: who may fetch, which bytes come
 * back and under which headers. A typical test stores a row and its content, signs a path with the
 * server's key, sends the request and compares status, headers and body. Many are tables of cases
 * run through one loop, with the case's label printed on failure. The suite shares one server and
 * one database, so each test uses file ids of its own. Refusals are often JSON under HTTP 200,
 * which is why bodies are checked along with the status.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace dravo::test::delivery {
namespace {

// The byte at offset i is 'a' + i % 26, so a slice taken from a wrong offset shows up unless it is
// off by a multiple of 26. Offset 990 holds 'c', since 990 = 38 * 26 + 2.
std::string Body(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class GetFile : public DeliveryTest {
 public:
  // Hides the base version, so it has to call it. The YAML is a static shared with other suites in
  // the same program and is cleared before the server starts, so that settings left by another
  // suite do not apply here.
  static void SetUpTestSuite() {
    config_yaml.clear();
    DeliveryTest::SetUpTestSuite();
  }
};

// The signature is the only authority of /getfile: it covers the decoded path and the expiry,
// nothing else, and an expiry of 0 never ends.
TEST_F(GetFile, SignedLinksHoldOnlyForTheirPathAndExpiry) {
  AddFile(Entry("sig1", "report.txt"), "hello");
  const std::string good = Signed("/getfile/sig1/report.txt");
  const std::string never = Signed("/getfile/sig1/report.txt", 0);
  // Signed correctly for a moment five seconds ago, so the expiry check alone can refuse it.
  const std::string expired = SignPath(server_->passwordkey(), "/getfile/sig1/report.txt", Now() - 5);
  std::string moved_expiry = good;
  // Overwrites the first digit of the expiry, which follows the 8 characters of "expires=". A
  // present-day time starting with 1 then starts with 9 and lies far in the future, so the link is
  // refused for its signature and not for being expired.
  moved_expiry.replace(moved_expiry.find("expires=") + 8, 1, "9");
  struct Case {
    const char* what;
    std::string target;
    bool served;
  } cases[] = {
      {"valid link", good, true},
      {"never-expiring link", never, true},
      {"added keys are not signed", good + "&type=inline&q=", true},
      {"tampered name segment", "/getfile/sig1/report.txu?" + good.substr(good.find('?') + 1), false},
      {"tampered id", "/getfile/sig2/report.txt?" + good.substr(good.find('?') + 1), false},
      {"tampered expiry", moved_expiry, false},
      {"expired", expired, false},
      {"no signature", "/getfile/sig1/report.txt?expires=0", false},
      {"no expiry", "/getfile/sig1/report.txt?sign=" + QueryOf(good, "sign"), false},
  };
  // Served and refused links both answer 200; only the body tells them apart.
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.what;
    if (c.served) {
      EXPECT_EQ(r.body, "hello") << c.what;
    } else {
      EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "非法请求"}})) << c.what;
    }
  }
}

// Byte ranges: one, a suffix, an open end, past the end, malformed; Content-Length is always the
// length of what is sent.
TEST_F(GetFile, SingleRanges) {
  const std::string body = Body(1000);
  AddFile(Entry("rng1", "data.bin"), body);
  const std::string link = Signed("/getfile/rng1/data.bin");
  // The last valid offset is 999. A suffix counts from the end, so -10 starts at 1000 - 10 = 990
  // and -5000 is cut to the whole file. A start at or past 1000, or a suffix of zero, gives 416
  // with the total size. A backward range, a malformed one or an unknown unit is ignored and gets
  // the full body with 200.
  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string content;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", body.substr(0, 100)},
      {"bytes=990-2000", 206, "bytes 990-999/1000", body.substr(990)},
      {"bytes=-10", 206, "bytes 990-999/1000", body.substr(990)},
      {"bytes=-5000", 206, "bytes 0-999/1000", body},
      {"bytes=900-", 206, "bytes 900-999/1000", body.substr(900)},
      {"bytes= 5-6 ", 206, "bytes 5-6/1000", body.substr(5, 2)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5000-6000", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"bytes=9-3", 200, "", body},
      {"bytes=abc", 200, "", body},
      {"items=0-5", 200, "", body},
  };
  for (const auto& c : cases) {
    auto r = Get(link, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    // The content column has no meaning for the 416 rows, so body and length are compared only for
    // the others.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.content) << c.range;
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.content.size())) << c.range;
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    }
  }
}

// Several ranges come back as multipart/byteranges, each part with its own Content-Range; ranges
// that cannot be satisfied are left out.
TEST_F(GetFile, MultipleRanges) {
  const std::string body = Body(500);
  AddFile(Entry("rng2", "multi.bin"), body);
  // The spaces after the commas are deliberate input. Of 500 bytes, -3 means 497-499, and
  // 9000-9100 lies beyond the end, which leaves three parts.
  auto r = Get(Signed("/getfile/rng2/multi.bin"), {{"Range", "bytes=0-9, 100-104,-3, 9000-9100"}});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.Header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is the server's choice, so it is read from the reply and used to build the
  // expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  std::string expected;
  for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 9}, {100, 104}, {497, 499}}) {
    // Each part, the first included, opens with a line break before its delimiter. The body is
    // compared byte for byte, so a change in header order or line breaks fails here.
    expected += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                std::to_string(a) + "-" + std::to_string(b) + "/500\r\n\r\n" + body.substr(a, b - a + 1);
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);
}

// Conditional requests against the entity tag and the modification time; If-Range that no
// longer matches sends the whole file.
TEST_F(GetFile, ConditionalRequests) {
  AddFile(Entry("cond1", "c.txt"), "conditional");
  const std::string link = Signed("/getfile/cond1/c.txt");
  auto first = Get(link);
  ASSERT_EQ(first.status, 200);
  // The later cases echo these validators back, so they must come from a real reply and be
  // non-empty; with an empty tag the matching cases would test nothing.
  const std::string etag = first.Header("ETag"), modified = first.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  // If-None-Match is compared weakly, so a W/ prefix still matches, and when present it decides
  // alone: a different tag gives 200 even though the date by itself would give 304. If-Range
  // guards the Range header, so a stale tag drops the range and sends all 11 bytes.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"matching tag", {{"If-None-Match", etag}}, 304, ""},
      {"tag in a list, weak form", {{"If-None-Match", "\"x\", W/" + etag}}, 304, ""},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200, "conditional"},
      {"other tag wins over the date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200, "conditional"},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, ""},
      {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "conditional"},
      {"If-Range current", {{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206, "cond"},
      {"If-Range stale", {{"Range", "bytes=0-3"}, {"If-Range", "\"stale\""}}, 200, "conditional"},
  };
  for (const auto& c : cases) {
    auto r = Get(link, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

// HEAD sends the head of the real answer without a body; the "method=head" probe answers JSON
// under the Content-Type the content would get.
TEST_F(GetFile, HeadAndProbe) {
  // The content is 4096 letters and no real picture; image/png can only come from the name's
  // extension.
  AddFile(Entry("head1", "pic.png"), std::string(4096, 'p'));
  const std::string link = Signed("/getfile/head1/pic.png");
  auto head = Head(link);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "4096");
  EXPECT_EQ(head.Header("Content-Type"), "image/png");
  EXPECT_EQ(head.body, "");
  auto ranged = Head(link, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.Header("Content-Length"), "10");
  EXPECT_EQ(ranged.body, "");

  // The extra key goes on after signing, which works because the signature covers only path and
  // expiry. The reply keeps the picture's Content-Type although its body is JSON.
  auto probe = Get(link + "&method=head");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.Header("Content-Type"), "image/png");
  EXPECT_EQ(probe.Json(), json({{"status", 1}, {"msg", "获取成功"}}));
  // The connection stays usable after a HEAD: a second request on it is answered.
  EXPECT_EQ(Get(link).body.size(), 4096u);
}

// Content types come from the stored extension, compared exactly; "type=download" makes an
// attachment with an ASCII fallback name and the UTF-8 name.
TEST_F(GetFile, ContentTypesAndAttachments) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp3", "audio/mp3"}, {"a.mp4", "video/mp4"},       {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"}, {"a.jpe", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
      {"a.doc", "application/msword"}, {"a.flv", "video/x-flv"}, {"A.JPG", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  // Both loops draw on this counter, so ids do not repeat: ct0 to ct9 for the ten types, then dl10
  // to dl13 for the four names.
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "ct" + std::to_string(i++);
    AddFile(Entry(id, c.name, "/types/" + std::string(c.name)), "x");
    // The signed path ends at the id, with no name segment; the type must therefore come from the
    // row.
    auto r = Get(Signed("/getfile/" + id));
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.name;
    // A picture that may carry script is never shown inline.
    EXPECT_EQ(r.Header("Content-Disposition"), std::string(c.name) == "a.svg" ? "attachment" : "") << c.name;
  }
  // The plain filename is enough for printable ASCII without quotes. Otherwise each unsuitable
  // character becomes one underscore and filename* carries the exact name: the two Chinese
  // characters give "__" but six escaped bytes.
  struct Name {
    std::string name, disposition;
  } names[] = {
      {"plain.txt", "attachment;filename=\"plain.txt\""},
      {"with space.txt", "attachment;filename=\"with space.txt\""},
      {"say \"hi\".txt", "attachment;filename=\"say _hi_.txt\";filename*=UTF-8''say%20%22hi%22.txt"},
      {"报告 2024.txt", "attachment;filename=\"__ 2024.txt\";filename*=UTF-8''%E6%8A%A5%E5%91%8A%202024.txt"},
  };
  for (const auto& n : names) {
    const std::string id = "dl" + std::to_string(i++);
    // The disk path is built from the id, so odd names touch only the row, and the expected header
    // shows that the row's name is used and not the path.
    AddFile(Entry(id, n.name, "/dl/" + id + ".txt"), "payload");
    auto r = Get(Signed("/getfile/" + id) + "&type=download");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Disposition"), n.disposition) << n.name;
    EXPECT_EQ(r.body, "payload");
  }
}

// A stored name with CR or LF never reaches a header line.
TEST_F(GetFile, ControlCharactersNeverReachAHeader) {
  // CR and LF are dropped, not replaced, so the text after them stays inside the quoted name. The
  // disk path is a plain one because only the stored name is under test.
  AddFile(Entry("crlf1", "evil\r\nSet-Cookie: x=1.txt", "/evil.txt"), "e");
  auto r = Get(Signed("/getfile/crlf1") + "&type=download");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment;filename=\"evilSet-Cookie: x=1.txt\"");
}

// Rows are found by file_id alone, trashed ones included; a path that climbs out of the user's
// folder is not served.
TEST_F(GetFile, RowsAndDisk) {
  auto trashed = Entry("trash1", "old.txt");
  trashed.status = 0;
  AddFile(trashed, "still here");
  EXPECT_EQ(Get(Signed("/getfile/trash1")).body, "still here");

  // The link is properly signed, so this message comes from the lookup and differs from the one
  // for a bad signature.
  EXPECT_EQ(Get(Signed("/getfile/nosuchrow")).Json(), json({{"status", -1}, {"msg", "获取失败"}}));

  // No content is given, so the row exists but its file does not.
  Add(Entry("gone1", "gone.txt"));
  auto gone = Get(Signed("/getfile/gone1"));
  EXPECT_EQ(gone.status, 404);

  // The content root is files/1, so "/../secret.txt" leads to this very file. It has to exist:
  // otherwise the 404 would only show that nothing was there.
  WriteFile(server_->home() / "files" / "secret.txt", "other user's data");
  Add(Entry("climb1", "secret.txt", "/../secret.txt"));
  auto climb = Get(Signed("/getfile/climb1"));
  EXPECT_EQ(climb.status, 404);
  EXPECT_EQ(climb.body.find("other user"), std::string::npos);

  auto nodrive = Entry("nodrive1", "n.txt");
  // The content still lies on disk under the usual root; only the drive id has no match, which
  // gives a message of its own.
  nodrive.drive_id = 99;
  AddFile(nodrive, "n");
  auto r = Get(Signed("/getfile/nodrive1"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "获取存储空间失败"}}));
}

// Library files lie beneath the library's own folder (type "local" or empty).
TEST_F(GetFile, LibraryFiles) {
  const auto libroot = server_->home() / "library" / "lib1";
  std::filesystem::create_directories(libroot / "docs");
  WriteFile(libroot / "docs/a.txt", "library content");
  // Libraries 41 and 42 share one folder and differ only in type, empty against "local", and both
  // must serve the file. Library 43 points to a policy, 777, that this test does not create, and
  // 44 gets a file row but no library row, so each fails with its own message.
  db_->Exec("insert into dravo_library (id,uid,name,path,ployid,type) values (?,?,?,?,?,?)", 41, 1, "L1", libroot.string(), 1, "");
  db_->Exec("insert into dravo_library (id,uid,name,path,ployid,type) values (?,?,?,?,?,?)", 42, 1, "L2", libroot.string(), 1, "local");
  db_->Exec("insert into dravo_library (id,uid,name,path,ployid,type) values (?,?,?,?,?,?)", 43, 1, "L3", "", 777, "s3");
  const std::pair<int, const char*> rows[] = {{41, "lf41"}, {42, "lf42"}, {43, "lf43"}, {44, "lf44"}};
  for (auto [lib, id] : rows) {
    db_->Exec("insert into dravo_libfiles (libid,uid,file_id,p_file_id,name,file_extension,status,category,size,type,path) "
              "values (?,1,?,'root','a.txt','txt',1,'doc',15,'file','/docs/a.txt')",
              lib, id);
  }
  EXPECT_EQ(Get(Signed("/getlibfile/lf41/a.txt")).body, "library content");
  EXPECT_EQ(Get(Signed("/getlibfile/lf42")).body, "library content");
  EXPECT_EQ(Get(Signed("/getlibfile/lf43")).Json(), json({{"status", -1}, {"msg", "获取策略失败"}}));
  EXPECT_EQ(Get(Signed("/getlibfile/lf44")).Json(), json({{"status", -1}, {"msg", "资料库错误"}}));
  EXPECT_EQ(Get(Signed("/getlibfile/lf41")).status, 200);
  EXPECT_EQ(Get("/getlibfile/lf41").Json(), json({{"status", -1}, {"msg", "非法请求"}}));
}

// The owner's view and download links: 302 to signed delivery links that verify at /getfile.
TEST_F(GetFile, ViewAndDownloadLinks) {
  // Each of '?', '#', '%' and the space would break or change a URL if left raw, so the redirect
  // must carry them as %3F, %23, %25 and %20.
  const std::string name = "q?#% x.txt";
  AddFile(Entry("vw1", name, "/vw1.txt"), "viewed");
  auto view = UserGet("/api/file/view/vw1?q=&method=");
  ASSERT_EQ(view.status, 302);
  const std::string link = view.Header("Location");
  EXPECT_EQ(link.rfind(server_->base() + "/getfile/vw1/q%3F%23%25%20x.txt?expires=", 0), 0u) << link;
  // The empty q and method of the request are kept in the link, ahead of the signature.
  EXPECT_NE(link.find("&method=&q=&sign="), std::string::npos) << link;
  // Location is absolute while Get takes a path and query, so Target strips the scheme and host
  // first.
  EXPECT_EQ(Get(Target(link)).body, "viewed");

  auto down = UserGet("/api/file/down/vw1/any-name");
  ASSERT_EQ(down.status, 302);
  const std::string dl = down.Header("Location");
  // The name given in the request does not appear in the download link, whose path ends at the id.
  EXPECT_EQ(Target(dl).rfind("/getfile/vw1?expires=", 0), 0u) << dl;
  EXPECT_NE(dl.find("&type=download"), std::string::npos);
  auto got = Get(Target(dl));
  EXPECT_EQ(got.body, "viewed");
  EXPECT_NE(got.Header("Content-Disposition").find("attachment;"), std::string::npos);

  auto office = UserGet("/api/file/view/vw1?type=office&zd=mobile");
  ASSERT_EQ(office.status, 302);
  EXPECT_EQ(office.Header("Location").rfind(server_->base() + "/officepreview?fileid=vw1&file=", 0), 0u);
  EXPECT_NE(office.Header("Location").find("&zd=mobile"), std::string::npos);

  EXPECT_EQ(UserGet("/api/file/view/nope").Json(), json({{"status", -1}, {"msg", "文件不存在"}}));
  auto missing = UserGet("/api/file/down/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json(), json({{"status", -1}, {"msg", "文件不存在"}}));
  // The file exists and the administrator owns it, yet an unknown share id is enough to refuse the
  // download.
  auto share = UserGet("/api/file/down/vw1?shareid=nosuchshare");
  EXPECT_EQ(share.status, 404);
  EXPECT_EQ(share.Json(), json({{"status", -1}, {"msg", "分享文件错误"}}));
}

// User content never runs script on the server's origin: every delivery carries a sandbox policy
// and nosniff, and HTML, SVG and XML go out as attachments only; the application's own pages
// carry no sandbox.
TEST_F(GetFile, UserContentIsSandboxed) {
  const std::string script = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  AddFile(Entry("uc1", "x.svg", "/uc/x.svg"), script);
  AddFile(Entry("uc2", "x.png", "/uc/x.png"), "\x89PNG\r\n\x1a\nrest");
  AddFile(Entry("uc3", "x.html", "/uc/x.html"), "<html><script>alert(1)</script></html>");
  std::filesystem::create_directories(server_->home() / "assets");
  {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before the first request. They are requested below under /static.
    std::ofstream(server_->home() / "assets/pic.svg") << script;
    std::ofstream(server_->home() / "assets/pic.png") << "\x89PNG\r\n\x1a\nrest";
  }
  // The SVG is an attachment even when only viewed, and a download adds the file name. The HTML
  // file is expected as application/octet-stream without a disposition, so the script inside it is
  // not labelled as a page.
  struct Case {
    const char* what;
    std::string target;
    std::string type, disposition;
  } cases[] = {
      {"svg view", Signed("/getfile/uc1/x.svg"), "image/svg+xml", "attachment"},
      {"svg download", Signed("/getfile/uc1") + "&type=download", "image/svg+xml", "attachment;filename=\"x.svg\""},
      {"png view", Signed("/getfile/uc2/x.png"), "image/png", ""},
      {"html view", Signed("/getfile/uc3/x.html"), "application/octet-stream", ""},
      {"custom svg picture", "/static/pic.svg", "image/svg+xml", "attachment"},
      {"custom picture", "/static/pic.png", "image/png", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.what;
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.what;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << c.what;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.what;
  }
  // Ranges and conditional replies keep the policy.
  auto ranged = Get(Signed("/getfile/uc1/x.svg"), {{"Range", "bytes=0-3"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(ranged.Header("Content-Disposition"), "attachment");
  // The sandbox belongs to delivered content; the application's own page must come without the
  // header altogether.
  auto page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.HasHeader("Content-Security-Policy"));
}

// Ranges are merged where they overlap or touch; more than 16 pieces, or pieces adding up to more
// than the file, get the whole file (200) once.
TEST_F(GetFile, RangesCoalescedAndBounded) {
  const std::string body = Body(10240);
  AddFile(Entry("rng3", "big.bin"), body);
  const std::string link = Signed("/getfile/rng3/big.bin");
  // Makes n two-byte ranges, step bytes apart: pieces(2, 100) gives "bytes=0-1,100-101". A step of
  // 100 leaves gaps, so none of them merge and the count alone decides.
  auto pieces = [](int n, int step) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step + 1);
    return h;
  };
  std::string open_ends = "bytes=0-";
  for (int i = 1; i < 64; ++i) open_ends += ",0-";
  // The sizes are added up before merging: 0-6000 is 6001 bytes and 5000- is 5240, together 11241
  // and more than 10240, so the whole file is sent. In the bridge case 5-120 overlaps both 0-9 and
  // 100-199 and joins them into 0-199. A single remaining range is an ordinary 206 and not
  // multipart.
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::string content_range;  // single-part replies; "" for 200 and multipart
    std::size_t parts;          // multipart replies
  } cases[] = {
      {"64 open ends", open_ends, 200, "", 0},
      {"two whole files", "bytes=0-,0-", 200, "", 0},
      {"more than the file", "bytes=0-6000,5000-", 200, "", 0},
      {"17 pieces", pieces(17, 100), 200, "", 0},
      {"16 pieces", pieces(16, 100), 206, "", 16},
      {"overlapping", "bytes=0-99,50-149", 206, "bytes 0-149/10240", 0},
      {"adjacent", "bytes=0-9,10-19", 206, "bytes 0-19/10240", 0},
      {"a bridge", "bytes=100-199,0-9,5-120", 206, "bytes 0-199/10240", 0},
      {"apart", "bytes=200-209,0-9", 206, "", 2},
  };
  for (const auto& c : cases) {
    auto r = Get(link, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, body) << c.what;
    } else if (c.parts == 0) {
      EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.what;
      // Takes the bounds out of the expected header: in "bytes 0-149/10240" the first number
      // starts at offset 6, and stoul stops at the slash, so a = 0 and b = 149, a slice of 150
      // bytes.
      const auto dash = c.content_range.find('-');
      const std::size_t a = std::stoul(c.content_range.substr(6, dash - 6));
      const std::size_t b = std::stoul(c.content_range.substr(dash + 1));
      EXPECT_EQ(r.body, body.substr(a, b - a + 1)) << c.what;
    } else {
      std::size_t parts = 0;
      // Counting the header text is reliable because the content holds only lowercase letters and
      // cannot contain it.
      for (auto at = r.body.find("Content-Range: "); at != std::string::npos; at = r.body.find("Content-Range: ", at + 1))
        ++parts;
      EXPECT_EQ(parts, c.parts) << c.what;
    }
  }
  // The first of two apart pieces comes first, as asked.
  auto apart = Get(link, {{"Range", "bytes=200-209,0-9"}});
  EXPECT_LT(apart.body.find("bytes 200-209/"), apart.body.find("bytes 0-9/"));
}

// The signature covers the canonical decoded path: NUL and other control characters in a path
// are refused, so a bound view link cannot be replayed as the plain link of a longer path that
// drops its use.
TEST_F(GetFile, ControlCharactersInSignedPaths) {
  AddFile(Entry("nul1", "a.txt", "/nul1.txt"), "secret");
  // The NULs are appended as single characters; inside a string literal the first one would end
  // the text when it is converted to std::string.
  const std::string bound = std::string("/getfile/nul1/a.txt") + '\0' + "type=" + '\0' + "q=";
  struct Case {
    const char* what;
    std::string decoded;
  } cases[] = {
      {"the bound text of a view link", bound},
      {"a NUL", std::string("/getfile/nul1/a.txt") + '\0'},
      {"a line feed", "/getfile/nul1/a\n.txt"},
      {"a control byte", "/getfile/nul1/a\x01.txt"},
      {"a DEL", "/getfile/nul1/a\x7f.txt"},
  };
  for (const auto& c : cases) {
    // Signed signs the raw control characters and escapes them in the link, a NUL as %00. The
    // signature thus fits the decoded path, and the refusal must come from the characters
    // themselves.
    auto r = Get(Signed(c.decoded) + "&type=download");
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "非法请求"}})) << c.what;
    // With type=download a served file would carry this header, so its absence confirms that
    // delivery never began.
    EXPECT_FALSE(r.HasHeader("Content-Disposition")) << c.what;
  }
}

}  // namespace
}  // namespace dravo::test::delivery
