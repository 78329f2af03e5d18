// What a mounting client needs on every file system (local disk, S3 on moto, OneDrive on its
// stand-in): one entity tag in every header and property, conditional requests that compare it,
// locked files that can be written and moved by their token, bounded locks, and a real davfs2
// mount that keeps every byte.
#include <unistd.h>

#include <iostream>
#include <regex>

#include "file_systems.h"

namespace dravo::test::webdav {
namespace {

const std::string kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>davfs2</D:owner></D:lockinfo>";
const std::string kGetEtag =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>";

// The getetag of `href` in a multistatus body ("" when it has none).
std::string EtagIn(const std::string& xml, const std::string& href) {
  const auto at = xml.find("<D:href>" + href + "</D:href>");
  if (at == std::string::npos) return "";
  const auto end = xml.find("</D:response>", at);
  std::smatch m;
  const std::string one = xml.substr(at, end - at);
  if (!std::regex_search(one, m, std::regex("<D:getetag>([^<]*)</D:getetag>"))) return "";
  // The property is XML text: its quotation marks may be written as entities.
  return std::regex_replace(m[1].str(), std::regex("&#34;|&quot;"), "\"");
}

// One account of the folder "/docs" (password "docspass").
class DavfsTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/docs");
    AddAccount(1, 1, Drive(), "/docs", "docspass", "d1");
  }
  // The bytes the file system holds at `rel` below the account's folder.
  std::string Content(const std::string& rel) const { return FsTest::Content("/docs/" + rel); }
  // The tag of `rel` as PROPFIND of its folder reports it.
  std::string ListedEtag(const std::string& rel) const {
    auto list = D("PROPFIND", "/webdav/", kGetEtag, {{"Depth", "1"}});
    EXPECT_EQ(list.status, 207);
    return EtagIn(list.body, "/webdav/" + rel);
  }
  // Locks `rel` and returns the Lock-Token header ("<token>").
  std::string Lock(const std::string& rel) const {
    auto lock = D("LOCK", "/webdav/" + rel, kLockInfo, {{"Timeout", "Second-1800"}, {"Depth", "0"}});
    EXPECT_TRUE(lock.status == 200 || lock.status == 201) << lock.status << lock.body;
    return lock.Header("Lock-Token");
  }
};

// davfs2's way with a new file (LOCK the name, HEAD it, list its folder, PUT with the lock's token
// and If-Match of the HEAD's tag, UNLOCK) keeps the bytes, and every tag it sees on the way is the
// same one. A lock makes an empty file on the disk; on a store it makes no row.
TEST_P(DavfsTest, DavfsSequenceKeepsTheBytes) {
  const std::string token = Lock("new.txt");
  ASSERT_GT(token.size(), 2u);
  auto head = D("HEAD", "/webdav/new.txt");
  std::string tag;
  if (Store()) {
    EXPECT_EQ(head.status, 404);  // a lock makes no row on an object store
  } else {
    ASSERT_EQ(head.status, 200);
    tag = head.Header("ETag");
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(ListedEtag("new.txt"), tag);
  }
  const std::string bytes = "bytes davfs2 wrote\n";
  std::map<std::string, std::string> h{{"If", "<" + Url("new.txt") + "> (" + token + ")"}};
  if (!tag.empty()) h["If-Match"] = tag;
  auto put = D("PUT", "/webdav/new.txt", bytes, h);
  EXPECT_TRUE(put.status == 201 || put.status == 204) << put.status;
  const std::string written = put.Header("ETag");
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(ListedEtag("new.txt"), written);
  EXPECT_EQ(D("HEAD", "/webdav/new.txt").Header("ETag"), written);
  EXPECT_EQ(D("GET", "/webdav/new.txt").Header("ETag"), written);
  EXPECT_EQ(D("UNLOCK", "/webdav/new.txt", "", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(Content("new.txt"), bytes);
}

// A locked file moves when the request names its lock's token, in the plain or the tagged form,
// with or without Overwrite (onto a file that is there with "T"); without the token it is locked,
// and with a token of no lock the precondition fails.
TEST_P(DavfsTest, MoveOfALockedFileByItsToken) {
  struct Case {
    bool tagged;
    std::string overwrite;
    int status;
  };
  const Case cases[] = {{false, "", 201}, {true, "", 201}, {false, "T", 204}, {true, "T", 204}};
  int n = 0;
  for (const auto& tc : cases) {
    const std::string src = "m" + std::to_string(n) + ".txt", dst = "moved" + std::to_string(n) + ".txt";
    const std::string bytes = "moved content " + std::to_string(n++);
    ASSERT_EQ(D("PUT", "/webdav/" + src, bytes).status, 201);
    if (tc.overwrite == "T") {
      ASSERT_EQ(D("PUT", "/webdav/" + dst, "in the way").status, 201);
    }
    const std::string token = Lock(src);
    std::map<std::string, std::string> h{{"Destination", Url(dst)}};
    EXPECT_EQ(D("MOVE", "/webdav/" + src, "", h).status, 423) << src;
    h["If"] = "(<999>)";
    EXPECT_EQ(D("MOVE", "/webdav/" + src, "", h).status, 412) << src;
    h["If"] = (tc.tagged ? "<" + Url(src) + "> (" : "(") + token + ")";
    if (!tc.overwrite.empty()) h["Overwrite"] = tc.overwrite;
    EXPECT_EQ(D("MOVE", "/webdav/" + src, "", h).status, tc.status) << h["If"] << " " << tc.overwrite;
    EXPECT_EQ(Content(dst), bytes) << dst;
    EXPECT_EQ(D("PROPFIND", "/webdav/" + src, "", {{"Depth", "0"}}).status, 404) << src;
    EXPECT_EQ(D("UNLOCK", "/webdav/" + src, "", {{"Lock-Token", token}}).status, 204);
  }
}

// If-Match, If-None-Match and the entity tags of the If header compare the tag that the headers
// and getetag give; a refused write leaves the file as it was.
TEST_P(DavfsTest, ConditionalRequestsCompareOneTag) {
  std::string body = "v";
  ASSERT_EQ(D("PUT", "/webdav/c.txt", body).status, 201);
  struct Case {
    std::string method, header, value;  // "$tag" stands for the file's current tag
    int status;
  };
  const Case cases[] = {
      {"PUT", "If-Match", "\"nope\"", 412},   {"PUT", "If-None-Match", "*", 412},
      {"PUT", "If-None-Match", "$tag", 412},  {"PUT", "If", "([\"nope\"])", 412},
      {"PUT", "If", "(Not [$tag])", 412},     {"PUT", "If", "([$tag])", 204},
      {"PUT", "If-Match", "$tag", 204},       {"PUT", "If-Match", "*", 204},
      {"GET", "If-Match", "\"nope\"", 412},   {"GET", "If-None-Match", "$tag", 304},
      {"DELETE", "If-Match", "\"nope\"", 412}, {"DELETE", "If", "([\"nope\"])", 412},
  };
  for (const auto& tc : cases) {
    const std::string tag = ListedEtag("c.txt");
    ASSERT_FALSE(tag.empty());
    const std::string value = std::regex_replace(tc.value, std::regex("\\$tag"), tag);
    // Each write is one byte longer, so that its tag differs from the one before.
    const std::string next = body + "v";
    auto r = D(tc.method, "/webdav/c.txt", tc.method == "PUT" ? next : "", {{tc.header, value}});
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.header << ": " << value;
    if (tc.method == "PUT" && r.status == 204) body = next;
    EXPECT_EQ(Content("c.txt"), body) << tc.method << " " << tc.header << ": " << value;
  }
  // A PUT of a new name with If-Match has nothing to match.
  EXPECT_EQ(D("PUT", "/webdav/none.txt", "x", {{"If-Match", "*"}}).status, 412);
  EXPECT_EQ(D("PROPFIND", "/webdav/none.txt", "", {{"Depth", "0"}}).status, 404);
}

// davfs2 mounted on the account with its default settings (locks on, uploads delayed): `cp -r` of
// 100 small files, a listing while they wait, `umount`; every byte arrives.
TEST_P(DavfsTest, MountCopyUnmount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting with davfs2 needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be used here";
  if (::access("/usr/sbin/mount.davfs", X_OK) != 0) GTEST_SKIP() << "davfs2 is not installed";
  TempDir work;
  const auto mnt = work.path() / "mnt", src = work.path() / "src" / "batch";
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(src);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 100; ++i) {
    std::string bytes = "file " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i * 37), 'a' + i % 26);
    files["f" + std::to_string(i) + ".txt"] = bytes;
    WriteFile(src / ("f" + std::to_string(i) + ".txt"), bytes);
  }
  const auto secrets = work.path() / "secrets", conf = work.path() / "davfs2.conf";
  WriteFile(secrets, Url("") + " admin docspass\n");
  std::filesystem::permissions(secrets, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only where the credentials lie differs from the defaults; locks and delayed uploads stay on.
  WriteFile(conf, "secrets " + secrets.string() + "\n");
  auto mount = utils::RunProgram({"mount.davfs", Url(""), mnt.string(), "-o", "conf=" + conf.string()},
                                 std::chrono::seconds(120));
  if (mount.exit_code != 0) GTEST_SKIP() << "davfs2 cannot mount here: " << mount.out << mount.err;
  // Unmounted on every way out, so that no mount outlives the test.
  struct Unmount {
    std::filesystem::path at;
    bool done = false;
    ~Unmount() {
      if (!done) utils::RunProgram({"umount", at.string()}, std::chrono::seconds(300));
    }
  } guard{mnt};
  auto cp = utils::RunProgram({"cp", "-r", src.string(), mnt.string() + "/"}, std::chrono::seconds(300));
  EXPECT_EQ(cp.exit_code, 0) << cp.out << cp.err;
  auto ls = utils::RunProgram({"ls", "-la", (mnt / "batch").string()}, std::chrono::seconds(120));
  if (ls.exit_code != 0 && ls.err.find("Invalid argument") != std::string::npos) {
    // davfs2 1.6 answers every FUSE readdir of a newer kernel with EINVAL before it asks the
    // server anything; the entries are then looked at one by one, as a file manager does next.
    std::cout << "davfs2 cannot read directories on this kernel; listing the files by name\n";
    std::vector<std::string> argv{"ls", "-la"};
    for (const auto& [name, bytes] : files) argv.push_back((mnt / "batch" / name).string());
    ls = utils::RunProgram(argv, std::chrono::seconds(120));
  }
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_NE(ls.out.find("f99.txt"), std::string::npos) << ls.out;
  auto umount = utils::RunProgram({"umount", mnt.string()}, std::chrono::seconds(300));
  guard.done = umount.exit_code == 0;
  ASSERT_EQ(umount.exit_code, 0) << umount.out << umount.err;
  int kept = 0;
  for (const auto& [name, bytes] : files) {
    const std::string got = Content("batch/" + name);
    EXPECT_EQ(got.size(), bytes.size()) << name;
    if (got == bytes) ++kept;
  }
  EXPECT_EQ(kept, 100);
}

INSTANTIATE_TEST_SUITE_P(webdav, DavfsTest, kFileSystems, FsName);

// An account holds at most `webdav.maxlocks` locks (503 past it, until one goes), each for no
// longer than `webdav.locktimeout` seconds, whatever Timeout asks, on a new lock and on a
// refresh; another account's locks are its own.
class LockBoundsTest : public DavTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    AddAccount(1, 1, 1, "/docs", "docspass", "d1");
  }
  std::string ServerConfig() const override { return "webdav:\n  maxlocks: 3\n  locktimeout: 60\n"; }
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) const {
    return Dav(method, target, "admin", "docspass", body, std::move(headers));
  }
};

TEST_F(LockBoundsTest, LocksAreBounded) {
  AddAccount(2, 1, 1, "/docs", "otherpass", "d1");
  std::vector<std::string> tokens;
  for (const char* timeout : {"Second-4294967295", "Infinite", "Second-30"}) {
    auto lock = D("LOCK", "/webdav/l" + std::to_string(tokens.size()), kLockInfo, {{"Timeout", timeout}});
    ASSERT_EQ(lock.status, 201) << timeout;
    const std::string granted = std::string(timeout) == "Second-30" ? "Second-30" : "Second-60";
    EXPECT_NE(lock.body.find("<D:timeout>" + granted + "</D:timeout>"), std::string::npos) << lock.body;
    tokens.push_back(lock.Header("Lock-Token"));
  }
  auto refused = D("LOCK", "/webdav/l3", kLockInfo);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("locks"), std::string::npos) << refused.body;
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs/l3"));
  EXPECT_EQ(Dav("LOCK", "/webdav/o", "admin", "otherpass", kLockInfo).status, 201);
  auto refresh = D("LOCK", "/webdav/l0", "", {{"If", "(" + tokens[0] + ")"}, {"Timeout", "Infinite"}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos) << refresh.body;
  EXPECT_EQ(D("UNLOCK", "/webdav/l0", "", {{"Lock-Token", tokens[0]}}).status, 204);
  EXPECT_EQ(D("LOCK", "/webdav/l3", kLockInfo).status, 201);
}

}  // namespace
}  // namespace dravo::test::webdav
