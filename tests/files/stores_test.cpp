// Saves and server-proxied uploads on the stores that have no local server: OSS, OBS and Upyun
// on their loopback stand-ins, OneDrive on the Graph stand-in. Saves write a new object (or reuse
// one of the drive with the same content) and leave the old one; proxied uploads land in the
// store byte for byte and are recorded once.
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>

#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "office_key.h"
#include "support/stub_http_server.h"
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

using objstore::Standin;
using objstore::StandinRequest;

std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string B64Url(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : s) {
    v = v << 8 | c;
    bits += 8;
    while (bits >= 6) out += a[(v >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += a[(v << (6 - bits)) & 63];
  return out;
}

std::string SignHs256(const json& claims, const std::string& key) {
  const std::string head = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims.dump());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()),
       head.size(), out, &len);
  return head + "." + B64Url(std::string(reinterpret_cast<char*>(out), len));
}

// Bytes that differ along the file, so that a misplaced or lost piece shows.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// A stand-in that takes every signed request of bucket "bkt" (path-style on a loopback address).
std::unique_ptr<Standin> SignedOnly() {
  return std::make_unique<Standin>(
      [](const StandinRequest& r) -> std::string { return r.headers.count("authorization") ? "" : "unsigned"; },
      [](const StandinRequest& r) { return r.decoded_path.substr(std::string("/bkt/").size()); });
}

constexpr const char* kSecret = "office-secret";

class StoresTest : public TreeTest {
 protected:
  StoresTest()
      : docs_([this](const StubRequest&) {
          StubReply reply;
          std::lock_guard<std::mutex> lock(mu_);
          reply.body = document_;
          return reply;
        }) {}

  std::string ServerConfig() const override {
    return "onedrive:\n  global_login: " + graph_.origin() + "\noffice:\n  token: " + kSecret +
           "\n  view_url: " + docs_.base() + "\n";
  }
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    TreeTest::SetUp();
    if (IsSkipped()) return;
    // Drives 2 to 4 on the stand-ins of OSS, OBS and Upyun, drive 5 on OneDrive.
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
        "(2,'oss','oss',1,'osp'," + Quote(oss_->origin()) + ",'ak','sk','bkt'),"
        "(3,'obs','obs',1,'obp'," + Quote(obs_->origin()) + ",'ak','sk','bkt'),"
        "(4,'upyun','upyun',1,'upp'," + Quote(upyun_->origin()) + ",'op','pw','bkt')");
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (5,'od','onedrive',1,'files'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'o','oss',100000000),"
        "(3,1,3,'b','obs',100000000),(4,1,4,'u','upyun',100000000),(5,1,5,'od','onedrive',100000000)");
    graph_.AddFolder("files/1/docs");
    graph_.AddFile("files/1/docs/a.txt", "A");
    Add({.file_id = "od-d", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .object = "files/1/docs", .drive = 5}, false);
    Add({.file_id = "od-f", .parent = "od-d", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 1, .object = "files/1/docs/a.txt", .drive = 5}, false);
  }

  Standin* StoreOf(int drive) const { return drive == 2 ? oss_.get() : drive == 3 ? obs_.get() : upyun_.get(); }

  // A document-server save of the document now served, for file `fileid`.
  json DocumentSave(const std::string& fileid, const std::string& doc) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      document_ = doc;
    }
    const json fields = {{"status", 2},
                         {"key", OfficeKey(server_->passwordkey(), "", fileid)},
                         {"url", docs_.base() + "/cache/doc"},
                         {"actions", {{{"userid", "1"}}}}};
    json body = fields;
    body["token"] = SignHs256(fields, kSecret);
    auto r = server_->Request("POST", "/api/callback/onlyofficesave?fileid=" + fileid + "&libid=", body.dump(),
                              {{"Content-Type", "application/json"}});
    return r.Json();
  }

  // A multipart form as the browser posts it; the file part first or last.
  json PostForm(const std::string& route, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::string* file, bool file_first = false) const {
    const std::string b = "----dravo-proxy-boundary";
    std::string text, part;
    for (const auto& [k, v] : fields)
      text += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (file)
      part = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
    const std::string form = (file_first ? part + text : text + part) + "--" + b + "--\r\n";
    auto r = server_->Request("POST", "/api/file/" + route, form,
                              {{"Authorization", "Bearer " + token_},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    return r.Json();
  }

  onedrive::GraphStandin graph_;
  std::unique_ptr<Standin> oss_ = SignedOnly(), obs_ = SignedOnly(), upyun_ = SignedOnly();
  std::mutex mu_;
  std::string document_;
  StubHttpServer docs_;
};

// Editor saves on OSS, OBS and Upyun: a new object under a dated key of the policy's path with
// the text, the old object left; the same text saved into another file reuses that object.
TEST_F(StoresTest, EditorSavesOnObjectStores) {
  for (int drive : {2, 3, 4}) {
    SCOPED_TRACE(drive);
    Standin& store = *StoreOf(drive);
    const std::string d = std::to_string(drive);
    store.Store("old" + d, "old content");
    Add({.file_id = "a" + d, .parent = "root", .name = "a b.txt", .type = "file", .path = "/a b.txt", .size = 11,
         .object = "old" + d, .drive = drive}, false);
    Add({.file_id = "b" + d, .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .size = 11,
         .object = "old" + d, .drive = drive}, false);
    const std::string text = "edited on drive " + d;
    ASSERT_EQ(Call("saveeditor", {{"content", text}, {"fileid", "a" + d}, {"driveid", d}}),
              (json{{"status", 1}, {"msg", "保存成功"}}));
    auto row = Row("a" + d);
    const std::string key = row["object"];
    EXPECT_NE(key, "old" + d);
    EXPECT_EQ(key.substr(0, 4), std::string(drive == 2 ? "osp/" : drive == 3 ? "obp/" : "upp/")) << key;
    EXPECT_NE(key.find("_a%20b.txt"), std::string::npos) << key;
    EXPECT_EQ(store.Content(key), text);
    EXPECT_EQ(row["content_hash"], Sha1Hex(text));
    EXPECT_EQ(row["size"], text.size());
    EXPECT_EQ(store.Content("old" + d), "old content");
    // The other row named the old object: it still does until it is saved, then shares the new one.
    EXPECT_EQ(Row("b" + d)["object"], "old" + d);
    ASSERT_EQ(Call("saveeditor", {{"content", text}, {"fileid", "b" + d}, {"driveid", d}})["status"], 1);
    EXPECT_EQ(Row("b" + d)["object"], key);
    EXPECT_EQ(store.Rejected(), 0);
  }
}

// A document-server save on OSS streams the fetched file into a new object; a document that
// another entry of the drive already holds is not uploaded again.
TEST_F(StoresTest, DocumentSaveOnOss) {
  oss_->Store("old", "old content");
  Add({.file_id = "x", .parent = "root", .name = "r.docx", .type = "file", .path = "/r.docx", .size = 11,
       .object = "old", .drive = 2}, false);
  const std::string doc = Bytes(300000);
  ASSERT_EQ(DocumentSave("x", doc), (json{{"error", 0}}));
  const std::string key = Row("x")["object"];
  EXPECT_EQ(oss_->Content(key), doc);
  EXPECT_EQ(Row("x")["content_hash"], Sha1Hex(doc));
  EXPECT_EQ(oss_->Content("old"), "old content");

  Add({.file_id = "y", .parent = "root", .name = "s.docx", .type = "file", .path = "/s.docx", .size = 11,
       .object = "old", .drive = 2}, false);
  oss_->Store(key, "marker");  // an upload would overwrite the marker
  ASSERT_EQ(DocumentSave("y", doc), (json{{"error", 0}}));
  EXPECT_EQ(Row("y")["object"], key);
  EXPECT_EQ(oss_->Content(key), "marker");
}

// OneDrive saves replace the item's content; the simple upload takes 4194303 bytes at most.
TEST_F(StoresTest, OneDriveSavesAndTheirLimit) {
  ASSERT_EQ(Call("saveeditor", {{"content", "edited text"}, {"fileid", "od-f"}, {"driveid", "5"}})["status"], 1);
  EXPECT_EQ(graph_.Content("files/1/docs/a.txt"), "edited text");
  EXPECT_EQ(Row("od-f")["object"], "files/1/docs/a.txt");
  EXPECT_EQ(Row("od-f")["size"], 11);

  const std::string limit(4194304, 'z');
  EXPECT_EQ(Call("saveeditor", {{"content", limit}, {"fileid", "od-f"}, {"driveid", "5"}}),
            (json{{"status", -1}, {"msg", "大于4M文件无法编辑"}}));
  EXPECT_EQ(DocumentSave("od-f", limit), (json{{"error", -1}, {"msg", "大于4M文件暂无法编辑"}}));
  EXPECT_EQ(graph_.Content("files/1/docs/a.txt"), "edited text");
  EXPECT_EQ(Row("od-f")["size"], 11);

  const std::string largest = Bytes(4194303);
  ASSERT_EQ(DocumentSave("od-f", largest), (json{{"error", 0}}));
  EXPECT_EQ(graph_.Content("files/1/docs/a.txt"), largest);
  EXPECT_EQ(Row("od-f")["content_hash"], Sha1Hex(largest));
  EXPECT_EQ(graph_.TokensLeaked(), 0);
}

// The OneDrive small-file road: the form's file lands at the folder's item path whatever the
// order of the parts, the row records what the form declared, and a second upload of the name
// is refused by Graph with no second row.
TEST_F(StoresTest, ProxiedUploadToOneDrive) {
  auto ws = SyncClient({{"s1", "/docs"}}, 5);
  const std::string bytes = Bytes(700001);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"filename", "new.bin"}, {"filesize", std::to_string(bytes.size())}, {"pfileid", "od-d"}, {"driveid", "5"},
      {"filehash", Sha1Hex(bytes)}, {"filetype", "application/x-test"}};
  auto r = PostForm("uploadonedrive", fields, &bytes, true);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "上传文件成功");
  EXPECT_EQ(r["tcsn"], "");
  EXPECT_EQ(r["filename"], "new.bin");
  EXPECT_EQ(graph_.Content("files/1/docs/new.bin"), bytes);
  auto row = Row(r["fileid"]);
  EXPECT_EQ(row["object"], "files/1/docs/new.bin");
  EXPECT_EQ(row["path"], "/docs/new.bin");
  EXPECT_EQ(row["deep"], 2);
  EXPECT_EQ(row["p_file_id"], "od-d");
  EXPECT_EQ(row["size"], bytes.size());
  EXPECT_EQ(row["content_hash"], Sha1Hex(bytes));
  EXPECT_EQ(row["content_hash_name"], "sha1");
  EXPECT_EQ(row["content_type"], "application/x-test");
  EXPECT_EQ(row["file_extension"], "bin");
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["message"], "download");

  EXPECT_EQ(PostForm("uploadonedrive", fields, &bytes), (json{{"status", -1}, {"msg", "上传文件错误"}}));
  EXPECT_EQ(Rows("select id from dravo_files where name='new.bin'").size(), 1u);
}

// Refusals of both routes before the store is touched: no file, missing or bad fields, a size
// other than what came, a parent that is not a folder of the drive, no room.
TEST_F(StoresTest, ProxiedUploadRefusals) {
  Sql("update dravo_drive set capacity=1000 where id in (2,5)");
  const std::string bytes = Bytes(600), big = Bytes(1001);
  auto form = [&](const std::string& name, const std::string& size, const std::string& parent,
                  const std::string& drive) {
    return std::vector<std::pair<std::string, std::string>>{
        {"filename", name}, {"filesize", size}, {"pfileid", parent}, {"driveid", drive}, {"filehash", "h"}};
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* file;
    const char* msg;
  } cases[] = {
      {form("n.bin", "600", "root", "5"), nullptr, "请上传文件"},
      {form("", "600", "root", "5"), &bytes, "参数错误"},
      {form("..", "600", "root", "5"), &bytes, "参数错误"},
      {form("a/b", "600", "root", "5"), &bytes, "参数错误"},
      {form("n.bin", "599", "root", "5"), &bytes, "参数错误"},
      {form("n.bin", "601", "root", "5"), &bytes, "参数错误"},
      {form("n.bin", "600", "od-f", "5"), &bytes, "参数错误"},
      {form("n.bin", "600", "root", "99"), &bytes, "获取存储空间失败"},
      {form("n.bin", "1001", "root", "5"), &big, "存储空间容量不足"},
  };
  for (const char* route : {"uploadonedrive", "uploadossfile"}) {
    for (const auto& tc : cases) {
      auto fields = tc.fields;
      if (std::string(route) == "uploadossfile") {
        fields.pop_back();  // no hash on OSS
        for (auto& [k, v] : fields)
          if (k == "driveid" && v == "5") v = "2";
          else if (k == "pfileid" && v == "od-f") v = "gone";
      }
      SCOPED_TRACE(std::string(route) + " " + json(fields).dump());
      EXPECT_EQ(PostForm(route, fields, tc.file), (json{{"status", -1}, {"msg", tc.msg}}));
    }
  }
  EXPECT_TRUE(Rows("select id from dravo_files where name='n.bin'").empty());
  EXPECT_FALSE(graph_.Exists("files/1/n.bin"));
}

// OSS uploads put the whole file as one object under a new dated key; the row names it and has
// no content hash.
TEST_F(StoresTest, ProxiedUploadToOss) {
  const std::string bytes = Bytes(1500000);
  auto r = PostForm("uploadossfile", {{"filename", "clip.mp4"}, {"filesize", std::to_string(bytes.size())},
                                      {"pfileid", "root"}, {"driveid", "2"}, {"filetype", "video/mp4"}},
                    &bytes);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "上传文件成功");
  auto row = Row(r["fileid"]);
  const std::string key = row["object"];
  EXPECT_EQ(key.rfind("osp/", 0), 0u) << key;
  EXPECT_EQ(key.substr(key.size() - 9), "_clip.mp4");
  EXPECT_EQ(oss_->Content(key), bytes);
  EXPECT_EQ(row["size"], bytes.size());
  EXPECT_EQ(row["content_hash"], "");
  EXPECT_EQ(row["path"], "/clip.mp4");
  EXPECT_EQ(row["category"], "video");
  EXPECT_EQ(oss_->Rejected(), 0);
}

}  // namespace
}  // namespace dravo::test::files
