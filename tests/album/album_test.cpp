// Albums over HTTP on both engines: a phone's backup resumed from its chunk list, the refusals,
// uploads of two users that share a hash, name clashes, lists, thumbnails made on first view, the
// full-size download, the album trash with its files and capacity, groups and devices.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Form encoding of a query value.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every regular file beneath `dir`, relative to it.
std::set<std::string> FilesBeneath(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// A picture made by vips: black, `width` × `height`, in the format of the extension.
std::string Picture(const fs::path& dir, const std::string& name, int width, int height) {
  const auto p = dir / name;
  auto r = utils::RunProgram({"vips", "black", p.string(), std::to_string(width), std::to_string(height)},
                             std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ReadFile(p);
}

int Width(const fs::path& dir, const std::string& bytes) {
  const auto p = dir / ("probe-" + utils::GetRandomString(6));
  WriteFile(p, bytes);
  auto r = utils::RunProgram({"vipsheader", "-f", "width", p.string()}, std::chrono::seconds(30));
  if (r.exit_code != 0) return -1;
  return std::stoi(r.out);
}

// An installed server on the engine of the test's parameter, with the administrator (user 1,
// drive 1 on local disk beneath <home>/files), "bob" (user 2, drive 2) who holds the album right
// by `auth_admin_user`, and "carl" (user 3, drive 3) who holds none. Drive 4 of user 1 is an S3
// drive.
class AlbumTest : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto conf = server_->home() / "conf/config.yaml";
    std::string yaml = ReadFile(conf);
    const auto at = yaml.find("auth_admin_user: admin");
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.replace(at, std::string("auth_admin_user: admin").size(), "auth_admin_user: admin,bob");
    WriteFile(conf, yaml);
    Sql("insert into dravo_users (id,username,email,status) values (2,'bob','b@x.org',1),(3,'carl','c@x.org',1)");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,2,1,'b','local',1073741824),"
        "(3,3,1,'c','local',1073741824),(4,1,1,'s','s3',1073741824)");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values "
        "(2,'d2',0,'t','web','x',0),(3,'d3',0,'t','web','x',0)");
    tokens_ = {"", token_, server_->MakeToken("2", "d2"), server_->MakeToken("3", "d3")};
    files_ = server_->home() / "files";
    tmp_ = server_->home() / "tmp";
    thumbs_ = server_->home() / "thumb";
  }

  json Post(const std::string& path, const json& body, int user = 1, int* http = nullptr) {
    auto r = server_->Post(path, body, {{"Authorization", "Bearer " + tokens_[user]}});
    if (http) *http = r.status;
    return r.Json();
  }
  HttpReply Get(const std::string& path, int user = 1, std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer " + tokens_[user];
    return server_->Get(path, headers);
  }

  json Start(const std::string& name, const std::string& hash, const std::string& size, int user = 1,
             const std::string& driveid = "") {
    return Post("/api/album/create",
                {{"name", name}, {"driveid", driveid.empty() ? std::to_string(user) : driveid}, {"filehash", hash},
                 {"filesize", size}, {"localIdentifier", "L-" + name}, {"deviceid", "phone"}},
                user);
  }
  // A raw chunk as the phone sends it; the HTTP status in *http.
  json Put(const std::string& name, const std::string& hash, const std::string& savename, const std::string& body,
           int user = 1, int* http = nullptr, const std::string& driveid = "", bool announce = true) {
    std::string target = "/api/file/putalbumchunk?hash=" + Escape(hash) + "&filename=" + Escape(name) +
                         "&localidentifier=L&savename=" + savename +
                         "&driveid=" + (driveid.empty() ? std::to_string(user) : driveid);
    if (announce) target += "&chunksize=" + std::to_string(body.size());
    auto r = server_->Request("PUT", target, body, {{"Authorization", "Bearer " + tokens_[user]}});
    if (http) *http = r.status;
    return r.Json();
  }
  json Form(const std::string& name, const std::string& hash, int index, const std::string& body, int user = 1) {
    const std::string b = "----album-boundary";
    std::string form;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"hash", hash}, {"filename", name}, {"localIdentifier", "L"}, {"driveid", std::to_string(user)}})
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(index) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    auto r = server_->Request("POST", "/api/album/uploadchunk", form,
                              {{"Authorization", "Bearer " + tokens_[user]},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    return r.Json();
  }
  json Complete(const std::string& name, const std::string& hash, const std::string& size, int user = 1,
                const std::string& date = "2024-05-01 09:30:00", const std::string& cover = "",
                const std::string& device = "phone") {
    return Post("/api/album/complateupload",
                {{"hash", hash}, {"filename", name}, {"filesize", size}, {"localIdentifier", "L-" + name},
                 {"driveid", std::to_string(user)}, {"deviceid", device}, {"createDate", date},
                 {"thumbcover", Base64(cover)}},
                user);
  }
  // A whole backup in chunks of 1000 bytes; the new file id.
  std::string Backup(const std::string& name, const std::string& content, const std::string& hash, int user = 1,
                     const std::string& date = "2024-05-01 09:30:00", const std::string& cover = "jpeg",
                     const std::string& device = "phone") {
    auto r = Start(name, hash, std::to_string(content.size()), user);
    EXPECT_EQ(r["status"], 2) << r;
    for (size_t i = 0; i * 1000 < content.size(); ++i)
      EXPECT_EQ(Put(name, hash, std::to_string(i), content.substr(i * 1000, 1000), user)["status"], 1);
    r = Complete(name, hash, std::to_string(content.size()), user, date, cover, device);
    EXPECT_EQ(r["status"], 1) << r;
    return r.value("fileid", "");
  }
  std::string Col(const std::string& fileid, const std::string& col) {
    return Sql("select " + col + " from dravo_album where file_id=" + Quoted(fileid));
  }
  // An item row as older versions left them: no cover file (empty or Base64 cover).
  std::string AddRow(int id, const std::string& name, const std::string& ext, const std::string& type,
                     const std::string& path, const std::string& cover, int status = 1, long long date = 1000,
                     const std::string& device = "phone", int user = 1) {
    const std::string fid = "f" + std::to_string(id);
    Sql("insert into dravo_album (id,uid,drive_id,deviceid,file_id,cover,path,name,extension,filehash,resourceSize,"
        "creationDate,resourceType,localIdentifier,status) values (" +
        std::to_string(id) + "," + std::to_string(user) + "," + std::to_string(user) + "," + Quoted(device) + "," +
        Quoted(fid) + "," + Quoted(cover) + "," + Quoted(path) + "," + Quoted(name) + "," + Quoted(ext) + ",'h" +
        std::to_string(id) + "',10," + std::to_string(date) + "," + Quoted(type) + ",'L'," + std::to_string(status) +
        ")");
    return fid;
  }
  std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list.value("data", json::array())) out.push_back(item.value("file_id", ""));
    return out;
  }

  std::vector<std::string> tokens_;
  fs::path files_, tmp_, thumbs_;
};

// A backup interrupted and resumed: the start lists what arrived (chunks out of order, one twice,
// one as a form), the completion writes the file byte for byte into its dated folder with a cover
// named by the item, and the same content is "已备份" afterwards, also from the album trash.
TEST_P(AlbumTest, BackupResumesFromItsChunkList) {
  const std::string content = Bytes(3500, 1), hash = "HASH-A";
  auto r = Start("IMG_0001.JPG", hash, "3500");
  EXPECT_EQ(r, json({{"status", 2}, {"chunkList", json::array()}, {"drivetype", "local"}}));
  EXPECT_EQ(Put("IMG_0001.JPG", hash, "2", content.substr(2000, 1000))["status"], 1);
  EXPECT_EQ(Put("IMG_0001.JPG", hash, "0", content.substr(0, 1000))["status"], 1);
  EXPECT_EQ(Put("IMG_0001.JPG", hash, "0", content.substr(0, 1000))["status"], 1);
  EXPECT_EQ(Start("IMG_0001.JPG", hash, "3500")["chunkList"], json({"0", "2"}));
  EXPECT_EQ(Complete("IMG_0001.JPG", hash, "3500")["msg"], "分片不完整");
  EXPECT_EQ(Sql("select count(*) from dravo_album"), "0");
  r = Form("IMG_0001.JPG", hash, 1, content.substr(1000, 1000));
  EXPECT_EQ(r, json({{"status", 1}, {"chunkList", {"0", "1", "2"}}}));
  EXPECT_EQ(Put("IMG_0001.JPG", hash, "3", content.substr(3000))["status"], 1);
  r = Complete("IMG_0001.JPG", hash, "3500", 1, "2024-05-01 09:30:00", "cover-bytes");
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  EXPECT_EQ(id.size(), 40u);
  const auto original = files_ / "album/1/phone/2024/5/IMG_0001.JPG";
  EXPECT_EQ(ReadFile(original), content);
  EXPECT_EQ(Col(id, "path"), original.string());
  EXPECT_EQ(Col(id, "name") + "|" + Col(id, "extension") + "|" + Col(id, "resourceType") + "|" +
                Col(id, "resourceSize") + "|" + Col(id, "status") + "|" + Col(id, "deviceid"),
            "IMG_0001.JPG|jpg|image|3500|1|phone");
  std::tm tm{};
  strptime("2024-05-01 09:30:00", "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  EXPECT_EQ(Col(id, "creationDate"), std::to_string(std::mktime(&tm)));
  const std::string cover = Col(id, "cover");
  EXPECT_EQ(fs::path(cover).filename(), id + ".jpg");
  EXPECT_EQ(cover.rfind(thumbs_.string() + "/album/", 0), 0u) << cover;
  EXPECT_EQ(ReadFile(cover), "cover-bytes");

  r = Start("other-name.jpg", hash, "1");
  EXPECT_EQ(r, json({{"status", 1}, {"msg", "已备份"}, {"drivetype", "local"}}));
  EXPECT_EQ(Post("/api/album/delete", {{"fileids", {id}}})["msg"], "删除成功");
  EXPECT_EQ(Start("IMG_0001.JPG", hash, "3500")["msg"], "已备份");
  // The staging folder goes once the row is written.
  for (int i = 0; i < 200 && !FilesBeneath(tmp_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(FilesBeneath(tmp_), std::set<std::string>());
}

// The start's capacity test counts the album's declared sizes: exactly full is accepted, one byte
// more refused.
TEST_P(AlbumTest, CapacityAtTheEdge) {
  Backup("a.jpg", std::string(1500, 'a'), "H1");
  const long long used = 1500;
  Sql("update dravo_drive set capacity=" + std::to_string(used + 1000) + ", addition=500 where id=1");
  EXPECT_EQ(Start("b.jpg", "H2", "1500")["status"], 2);
  auto r = Start("c.jpg", "H3", "1501");
  EXPECT_EQ(r, json({{"status", -1}, {"msg", "存储空间容量不足"}}));
}

// What the backup refuses, and that nothing lands outside the temporary and album folders.
TEST_P(AlbumTest, Refusals) {
  struct Case {
    const char* what;
    std::function<json(int*)> call;
    int http;
    const char* msg;
  };
  const std::string body(100, 'x');
  // A gap (chunk 1 missing) and a short merge on uploads that are otherwise complete.
  Start("gap.jpg", "GAP", "300");
  Put("gap.jpg", "GAP", "0", body);
  Put("gap.jpg", "GAP", "2", body);
  Start("short.jpg", "SHORT", "300");
  Put("short.jpg", "SHORT", "0", body);
  Put("short.jpg", "SHORT", "1", body);
  const std::vector<Case> cases = {
      {"start ..", [&](int* h) { return Start("..", "H", "1"); }, 200, "不能包含特殊字符"},
      {"start a/b", [&](int* h) { return Start("a/b", "H", "1"); }, 200, "不能包含特殊字符"},
      {"start hash a/b", [&](int* h) { return Start("x.jpg", "a/b", "1"); }, 200, "不能包含特殊字符"},
      {"start 12x", [&](int* h) { return Start("x.jpg", "H", "12x"); }, 200, "参数错误"},
      {"start s3", [&](int* h) { return Start("x.jpg", "H", "1", 1, "4"); }, 200, "暂不支持其它空间"},
      {"start other's drive", [&](int* h) { return Start("x.jpg", "H", "1", 1, "2"); }, 200, "获取存储空间失败"},
      {"chunk abc", [&](int* h) { return Put("x.jpg", "H", "abc", body, 1, h); }, 203, "参数错误"},
      {"chunk 01", [&](int* h) { return Put("x.jpg", "H", "01", body, 1, h); }, 203, "参数错误"},
      {"chunk ..", [&](int* h) { return Put("x.jpg", "..", "0", body, 1, h); }, 203, "参数错误"},
      {"chunk other's drive", [&](int* h) { return Put("x.jpg", "H", "0", body, 1, h, "2"); }, 203, "获取存储空间失败"},
      {"chunk s3", [&](int* h) { return Put("x.jpg", "H", "0", body, 1, h, "4"); }, 203, "获取存储空间失败"},
      {"chunk short of chunksize",
       [&](int* h) {
         auto r = server_->Request("PUT", "/api/album/putchunk?hash=H&filename=x.jpg&localidentifier=L&savename=0&"
                                          "driveid=1&chunksize=101",
                                   body, {{"Authorization", "Bearer " + tokens_[1]}});
         *h = r.status;
         return r.Json();
       },
       203, "文件错误"},
      {"complete gap", [&](int* h) { return Complete("gap.jpg", "GAP", "300"); }, 200, "分片不完整"},
      {"complete short", [&](int* h) { return Complete("short.jpg", "SHORT", "300"); }, 200, "文件大小不一致"},
      {"complete 12x", [&](int* h) { return Complete("gap.jpg", "GAP", "12x"); }, 200, "参数错误"},
      {"complete device ..", [&](int* h) { return Complete("gap.jpg", "GAP", "300", 1, "", "", ".."); }, 200, "参数错误"},
      {"complete nothing staged", [&](int* h) { return Complete("none.jpg", "NONE", "3"); }, 200, "文件夹不存在"},
      {"no right", [&](int* h) { return Start("x.jpg", "H", "1", 3); }, 200, "您没有相册权限"},
  };
  for (const auto& c : cases) {
    int http = 200;
    json r = c.call(&http);
    EXPECT_EQ(r["status"], -1) << c.what << " " << r;
    EXPECT_EQ(r["msg"], c.msg) << c.what;
    EXPECT_EQ(http, c.http) << c.what;
  }
  // A body that is not a JSON object of texts.
  auto r = server_->Request("POST", "/api/album/create", R"({"name":1})", {{"Authorization", "Bearer " + tokens_[1]}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "数据提交错误");
  r = server_->Request("POST", "/api/album/complateupload", "[]", {{"Authorization", "Bearer " + tokens_[1]}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "参数错误");
  // The gap's chunks wait for the missing one; nothing reached the album or beside it.
  EXPECT_EQ(Start("gap.jpg", "GAP", "300")["chunkList"], json({"0", "2"}));
  EXPECT_EQ(Sql("select count(*) from dravo_album"), "0");
  EXPECT_EQ(FilesBeneath(files_), std::set<std::string>());
  for (const auto& e : fs::directory_iterator(server_->home()))
    EXPECT_NE(e.path().filename(), "a") << "nothing is written at a path from a name";
}

// Two users sending one photo (same hash and name) keep their own chunks, files and covers; a
// permanent delete by one leaves the other's cover.
TEST_P(AlbumTest, TwoUsersWithOneHashKeepTheirOwn) {
  const std::string a = Bytes(2500, 2), b = Bytes(2500, 3);
  Start("same.jpg", "SAME", "2500", 1);
  Start("same.jpg", "SAME", "2500", 2);
  for (int i = 0; i < 3; ++i) {
    Put("same.jpg", "SAME", std::to_string(i), a.substr(i * 1000, 1000), 1);
    Put("same.jpg", "SAME", std::to_string(i), b.substr(i * 1000, 1000), 2);
  }
  auto ra = Complete("same.jpg", "SAME", "2500", 1, "2024-05-01 09:30:00", "cover-a");
  auto rb = Complete("same.jpg", "SAME", "2500", 2, "2024-05-01 09:30:00", "cover-b");
  ASSERT_EQ(ra["status"], 1) << ra;
  ASSERT_EQ(rb["status"], 1) << rb;
  EXPECT_EQ(ReadFile(files_ / "album/1/phone/2024/5/same.jpg"), a);
  EXPECT_EQ(ReadFile(files_ / "album/2/phone/2024/5/same.jpg"), b);
  const std::string ca = Col(ra["fileid"], "cover"), cb = Col(rb["fileid"], "cover");
  EXPECT_NE(ca, cb);
  EXPECT_EQ(ReadFile(ca), "cover-a");
  EXPECT_EQ(ReadFile(cb), "cover-b");
  Post("/api/album/delete", {{"fileids", {rb["fileid"]}}}, 2);
  EXPECT_EQ(Post("/api/album/truedelete", {{"fileids", {rb["fileid"]}}}, 2)["msg"], "删除成功");
  EXPECT_FALSE(fs::exists(cb));
  EXPECT_EQ(ReadFile(ca), "cover-a");
  EXPECT_EQ(ReadFile(files_ / "album/1/phone/2024/5/same.jpg"), a);
}

// A taken name gets the completion's local time, and a second clash in that second "_2"; nothing
// is ever written over another file. A photo without a date lands in year 1, month 1 with the
// zero time, on MySQL too.
TEST_P(AlbumTest, ClashStampAndZeroDate) {
  Backup("IMG_7.JPG", "first", "C1");
  const auto folder = files_ / "album/1/phone/2024/5";
  // Whatever second the completion runs in, its stamped name is taken already.
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < 30; ++s) {
    std::time_t t = now + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    WriteFile(folder / ("IMG_7_" + std::string(stamp) + ".jpg"), "taken");
  }
  const std::string id = Backup("IMG_7.JPG", "second", "C2");
  const std::string name = Col(id, "name");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(IMG_7_\d{8}_\d{6}_2\.jpg)"))) << name;
  EXPECT_EQ(ReadFile(folder / name), "second");
  EXPECT_EQ(ReadFile(folder / "IMG_7.JPG"), "first");
  for (const auto& f : FilesBeneath(folder))
    if (f != "IMG_7.JPG" && f != name) { EXPECT_EQ(ReadFile(folder / f), "taken") << f; }

  const std::string undated = Backup("old.png", "undated", "C3", 1, "");
  EXPECT_EQ(Col(undated, "creationDate"), "-62135596800");
  EXPECT_EQ(ReadFile(files_ / "album/1/phone/1/1/old.png"), "undated");
  const std::string bad = Backup("bad.png", "bad date", "C4", 1, "2024-02-30 10:00:00");
  EXPECT_EQ(Col(bad, "creationDate"), "-62135596800");
}

// A row that cannot be written leaves no item behind: the merged file goes back into staging, the
// cover goes, and the same completion succeeds once the database takes rows again.
TEST_P(AlbumTest, FailedInsertPutsTheFileBack) {
  const std::string content = Bytes(1500, 4);
  Start("r.jpg", "ROW", "1500");
  Put("r.jpg", "ROW", "0", content.substr(0, 1000));
  Put("r.jpg", "ROW", "1", content.substr(1000));
  if (peer_) {
    Sql("CREATE TRIGGER no_rows BEFORE INSERT ON dravo_album FOR EACH ROW SIGNAL SQLSTATE '45000'");
  } else {
    Sql("CREATE TRIGGER no_rows BEFORE INSERT ON dravo_album BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = Complete("r.jpg", "ROW", "1500", 1, "2024-05-01 09:30:00", "cover");
  EXPECT_EQ(r, json({{"status", -1}, {"msg", "写入数据失败"}}));
  EXPECT_EQ(FilesBeneath(files_), std::set<std::string>());
  EXPECT_EQ(FilesBeneath(thumbs_), std::set<std::string>());
  Sql("DROP TRIGGER no_rows");
  r = Complete("r.jpg", "ROW", "1500", 1, "2024-05-01 09:30:00", "cover");
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(ReadFile(files_ / "album/1/phone/2024/5/r.jpg"), content);
}

// The lists: kinds, trash, device and group filters, the order by capture time, pages.
TEST_P(AlbumTest, ListsFilterAndPage) {
  for (int i = 1; i <= 60; ++i)
    AddRow(i, "p" + std::to_string(i) + ".jpg", "jpg", i % 10 == 0 ? "video" : "image", "/x", "", i > 55 ? 0 : 1,
           1000 + i, i % 2 ? "odd" : "even");
  AddRow(61, "bob.jpg", "jpg", "image", "/x", "", 1, 5000, "odd", 2);
  auto ids = [&](const std::string& path, const json& body) { return Ids(Post(path, body)); };
  auto first = ids("/api/album/getlist", json::object());
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first[0], "f55");  // newest live first; trashed and other users' items left out
  EXPECT_EQ(ids("/api/album/getlist", {{"page", 2}, {"limit", 0}}), first);
  EXPECT_EQ(ids("/api/file/getalbumlist", {{"page", 0}, {"limit", 0}}), first);
  EXPECT_EQ(ids("/api/album/getlist", {{"page", 2}, {"limit", 50}}).size(), 5u);
  EXPECT_EQ(ids("/api/file/getalbumlist", {{"page", 3}, {"limit", 20}}).size(), 15u);
  EXPECT_EQ(ids("/api/album/getlist", {{"type", "trash"}}),
            (std::vector<std::string>{"f60", "f59", "f58", "f57", "f56"}));
  EXPECT_EQ(ids("/api/album/getlist", {{"type", "video"}}),
            (std::vector<std::string>{"f50", "f40", "f30", "f20", "f10"}));
  EXPECT_EQ(ids("/api/file/getalbumlist", {{"type", "video"}, {"albumid", 35}}),
            (std::vector<std::string>{"f50", "f40"}));
  EXPECT_EQ(ids("/api/album/getlist", {{"deviceid", "odd"}, {"limit", 3}, {"page", 1}}),
            (std::vector<std::string>{"f55", "f53", "f51"}));
  Post("/api/album/savegroup", {{"title", "g"}});
  const std::string gid = Sql("select id from dravo_album_group where uid=1");
  Post("/api/album/addtogroup", {{"groupid", std::stoi(gid)}, {"fileids", {"f1", "f2", "f3"}}});
  EXPECT_EQ(ids("/api/album/getlist", {{"groupid", std::stoi(gid)}}), (std::vector<std::string>{"f3", "f2", "f1"}));
  // The device filter wins over the group.
  EXPECT_EQ(ids("/api/album/getlist", {{"groupid", std::stoi(gid)}, {"deviceid", "even"}}).size(), 27u);
  auto item = Post("/api/album/getlist", {{"limit", 1}, {"page", 1}})["data"][0];
  EXPECT_EQ(item, json({{"id", 55}, {"drive_id", "1"}, {"deviceid", "odd"}, {"file_id", "f55"}, {"name", "p55.jpg"},
                        {"extension", "jpg"}, {"filehash", "h55"}, {"videoDuration", ""}, {"resourceSize", "10"}, {"thumbPath", ""},
                        {"originalPath", ""}, {"creationDate", "1055"}, {"resourceType", "image"},
                        {"localIdentifier", "L"}, {"backup", 0}}));
  auto r = Post("/api/album/getlist", {{"page", "1"}});
  EXPECT_EQ(r, json({{"status", -1}, {"msg", "数据获取失败"}}));
  r = Post("/api/file/getalbumlist", {{"albumid", "1"}});
  EXPECT_EQ(r["msg"], "数据获取失败");
}

// Thumbnails of items without a cover file, made on first view at 300 and 1200 pixels by nearest
// neighbour in the item's own format; "mid"; HEIC; the video placeholder and a Base64 cover.
TEST_P(AlbumTest, ThumbnailsMadeOnFirstView) {
  const auto dir = files_ / "album/1/phone/2024/5";
  fs::create_directories(dir);
  const std::string p300 = Picture(dir, "w300.jpg", 300, 200), p301 = Picture(dir, "w301.png", 301, 100),
                    p1201 = Picture(dir, "w1201.jpg", 1201, 601);
  const std::string a = AddRow(1, "w300.jpg", "jpg", "image", (dir / "w300.jpg").string(), "");
  const std::string b = AddRow(2, "w301.png", "png", "image", (dir / "w301.png").string(), "");
  const std::string c = AddRow(3, "w1201.jpg", "jpg", "image", (dir / "w1201.jpg").string(), "");
  auto thumb = [&](const std::string& id, const std::string& q = "") { return Get("/d/albumthumb/" + id + q); };

  auto r = thumb(a);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, p300);
  EXPECT_EQ(Col(a, "cover"), "");
  r = thumb(b);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(Width(server_->home(), r.body), 300);
  const std::string cover_b = Col(b, "cover");
  EXPECT_EQ(fs::path(cover_b).filename(), b + ".png");
  EXPECT_FALSE(fs::exists(fs::path(cover_b).parent_path() / (b + "_mid.png")));
  EXPECT_EQ(thumb(b, "?type=mid").body, p301);  // no mid rendition: the full-size file
  r = thumb(c, "?type=mid");
  EXPECT_EQ(Width(server_->home(), r.body), 1200) << ::testing::PrintToString(FilesBeneath(thumbs_));
  EXPECT_EQ(Width(server_->home(), thumb(c).body), 300);
  EXPECT_EQ(r.Header("ETag"), "");
  EXPECT_EQ(r.Header("Cache-Control"), "");

  // A HEIC item keeps its cover for "mid"; a backed-up item without mid rendition sends the original.
  const auto cover_dir = thumbs_ / "album/2024/5/1";
  fs::create_directories(cover_dir);
  WriteFile(cover_dir / "heic-cover.jpg", "heic cover");
  WriteFile(dir / "x.heic", "heic bytes");
  const std::string h = AddRow(4, "x.heic", "heic", "image", (dir / "x.heic").string(),
                               (cover_dir / "heic-cover.jpg").string());
  EXPECT_EQ(thumb(h, "?type=mid").body, "heic cover");
  const std::string backed = Backup("v.jpg", "full size", "BK", 1, "2024-05-01 09:30:00", "small");
  EXPECT_EQ(thumb(backed).body, "small");
  EXPECT_EQ(thumb(backed, "?type=mid").body, "full size");

  // Videos: no cover is the placeholder; a Base64 cover is written out once, named by the item.
  WriteFile(dir / "m.mp4", "movie");
  const std::string v1 = AddRow(15, "m.mp4", "mp4", "video", (dir / "m.mp4").string(), "");
  const std::string v2 = AddRow(16, "n.mp4", "mp4", "video", (dir / "m.mp4").string(), Base64("video cover"));
  r = thumb(v1);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), server_->base() + "/assets/loadingerror.png");
  r = thumb(v2);
  EXPECT_EQ(r.body, "video cover");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(fs::path(Col(v2, "cover")).filename(), v2 + ".jpg");
  EXPECT_EQ(thumb(v2).body, "video cover");

  EXPECT_EQ(thumb("nope").Json()["msg"], "获取文件失败");
  AddRow(17, "bob.jpg", "jpg", "image", (dir / "w300.jpg").string(), "", 1, 1, "p", 2);
  EXPECT_EQ(thumb("f17").Json()["msg"], "获取文件失败");
  // A stored path outside the album folder is never opened.
  const std::string out = AddRow(18, "passwd", "txt", "image", "/etc/passwd", "");
  EXPECT_EQ(thumb(out).Json()["msg"], "生成缩略图失败11");
  EXPECT_EQ(Get("/d/albumview/" + out).Json()["msg"], "打开文件失败");
}

// The full-size download: ranges, conditionals, HEAD, and a CJK name with quotes as a safe
// attachment.
TEST_P(AlbumTest, OriginalsGoThroughTheDeliveryRoutine) {
  const std::string name = "照片 \"一\".jpg";
  const std::string id = Backup(name, "0123456789", "ORIG");
  auto r = Get("/d/albumview/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  const std::string cd = r.Header("Content-Disposition");
  EXPECT_EQ(cd, "attachment;filename=\"__ ___.jpg\";filename*=UTF-8''%E7%85%A7%E7%89%87%20%22%E4%B8%80%22.jpg") << cd;
  EXPECT_EQ(cd.find("\"一\""), std::string::npos) << cd;
  r = Get("/d/albumview/" + id, 1, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");
  const std::string modified = r.Header("Last-Modified");
  r = Get("/d/albumview/" + id, 1, {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  auto head = server_->Request("HEAD", "/d/albumview/" + id, "", {{"Authorization", "Bearer " + tokens_[1]}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Get("/d/albumview/" + id, 3).Json()["msg"], "您没有相册权限");
}

// The album trash: items keep files and capacity until deleted for good; permanent deletion
// takes only trashed items, with their original, cover and renditions, and never a folder.
TEST_P(AlbumTest, TrashRestoreAndPermanentDelete) {
  const std::string a = Backup("a.jpg", "aaaa", "TA"), b = Backup("b.jpg", "bbbbbb", "TB"),
                    c = Backup("c.jpg", "cc", "TC");
  auto used = [&] { return Sql("select coalesce(sum(resourceSize),0) from dravo_album where uid=1"); };
  EXPECT_EQ(used(), "12");
  EXPECT_EQ(Post("/api/file/deletealbums", {{"fileids", {a, b}}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Ids(Post("/api/album/getlist", {{"type", "trash"}})).size(), 2u);
  EXPECT_EQ(used(), "12");
  EXPECT_EQ(Post("/api/album/restore", {{"fileids", {b, c}}}), json({{"status", 1}, {"msg", "还原成功"}}));
  EXPECT_EQ(Col(b, "status") + Col(c, "status"), "11");
  // A live item is not deleted for good.
  EXPECT_EQ(Post("/api/album/truedelete", {{"fileids", {b}}})["msg"], "删除成功");
  EXPECT_EQ(Col(b, "status"), "1");
  // A mid rendition beside the cover goes with it; a folder at the item's path never does.
  const std::string cover_a = Col(a, "cover");
  WriteFile(fs::path(cover_a).parent_path() / (a + "_mid.jpg"), "mid");
  EXPECT_EQ(Post("/api/file/albumtruedelete", {{"fileids", {a}}})["msg"], "删除成功");
  EXPECT_EQ(Col(a, "id"), "");
  EXPECT_FALSE(fs::exists(files_ / "album/1/phone/2024/5/a.jpg"));
  EXPECT_FALSE(fs::exists(cover_a));
  EXPECT_FALSE(fs::exists(fs::path(cover_a).parent_path() / (a + "_mid.jpg")));
  EXPECT_EQ(used(), "8");

  const auto keep = files_ / "album/1/phone/2024/5/keep";
  WriteFile(keep / "inside.txt", "precious");
  Sql("update dravo_album set path=" + Quoted(keep.string()) + " where file_id=" + Quoted(c));
  fs::remove(files_ / "album/1/phone/2024/5/b.jpg");  // already gone: still deleted
  Post("/api/album/delete", {{"fileids", {b, c}}});
  EXPECT_EQ(Post("/api/album/cleartrash", json::object()), json({{"status", 1}, {"msg", "清空回收站成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_album"), "0");
  EXPECT_EQ(ReadFile(keep / "inside.txt"), "precious");
  EXPECT_EQ(used(), "0");

  for (const json& bad : {json::object(), json({{"fileids", json::array()}}), json({{"fileids", "a"}}),
                          json({{"fileids", {1}}})})
    EXPECT_EQ(Post("/api/album/delete", bad)["msg"], "参数错误") << bad;
  int http = 0;
  auto r = server_->Request("POST", "/api/album/truedelete", "nope", {{"Authorization", "Bearer " + tokens_[1]}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["msg"], "数据提交错误");
  (void)http;
}

// Groups: titles unique per user, order by weight, memberships unique however many additions run
// at once, removal by whoever holds the image-hosting right, and a deleted group takes its memberships along.
TEST_P(AlbumTest, Groups) {
  for (int i = 1; i <= 3; ++i) AddRow(i, "p.jpg", "jpg", "image", "/x", "");
  AddRow(4, "bob.jpg", "jpg", "image", "/x", "", 1, 1, "p", 2);
  EXPECT_EQ(Post("/api/album/savegroup", {{"title", "A"}, {"sort", 1}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/album/savegroup", {{"title", "B"}, {"sort", 5}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/album/savegroup", {{"title", "A"}})["msg"], "分组名称已经存在");
  auto list = Post("/api/album/getgrouplist", json::object());
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["title"], "B");
  const int ga = list["data"][1]["id"], gb = list["data"][0]["id"];
  EXPECT_EQ(Post("/api/album/savegroup", {{"id", ga}, {"title", "A"}, {"sort", 9}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/album/savegroup", {{"id", ga}, {"title", "B"}})["msg"], "分组名称已经存在");
  EXPECT_EQ(Post("/api/album/getgrouplist", json::object())["data"][0]["title"], "A");
  int http = 0;
  EXPECT_EQ(Post("/api/album/savegroup", {{"title", 5}}, 1, &http)["msg"], "参数错误");
  EXPECT_EQ(http, 400);

  // Additions at the same moment insert one membership per item.
  std::vector<std::thread> adders;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    adders.emplace_back([&] {
      if (Post("/api/album/addtogroup", {{"groupid", ga}, {"fileids", {"f1", "f2", "f3"}}})["msg"] == "添加成功") ++ok;
    });
  for (auto& t : adders) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Sql("select count(*) from dravo_album_group_file where groupid=" + std::to_string(ga)), "3");
  EXPECT_EQ(Post("/api/album/addtogroup", {{"groupid", ga}, {"fileids", {"f4"}}})["msg"], "获取数据失败");
  EXPECT_EQ(Post("/api/album/addtogroup", {{"groupid", ga}, {"fileids", {"f1"}}}, 2)["msg"], "获取数据失败");

  // Bob holds the album right: he removes from his own group what he added.
  Post("/api/album/savegroup", {{"title", "mine"}}, 2);
  const int gbob = Post("/api/album/getgrouplist", json::object(), 2)["data"][0]["id"];
  EXPECT_EQ(Post("/api/album/addtogroup", {{"groupid", gbob}, {"fileids", {"f4"}}}, 2)["msg"], "添加成功");
  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", gbob}, {"fileids", {"f4"}}}, 2)["msg"], "删除成功");
  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", "x"}}, 2, &http)["msg"], "参数错误");
  EXPECT_EQ(http, 400);
  // Removal tests the image-hosting right: carl, given the album right alone, adds to his group
  // but may not take out; without any right the body is bound first.
  const json refused = {{"status", 403}, {"msg", "您没有权限"}};
  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", ga}, {"fileids", {"f1"}}}, 3, &http), refused);
  EXPECT_EQ(http, 403);
  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", "x"}}, 3, &http)["msg"], "参数错误");
  EXPECT_EQ(http, 400);
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (20,0,'相册',1,'111',0,'/20')");
  Sql("insert into dravo_auth_user (uid,groupid,status,def) values (3,20,1,1)");
  AddRow(5, "carl.jpg", "jpg", "image", "/x", "", 1, 1, "p", 3);
  Post("/api/album/savegroup", {{"title", "carl"}}, 3);
  const int gcarl = Post("/api/album/getgrouplist", json::object(), 3)["data"][0]["id"];
  EXPECT_EQ(Post("/api/album/addtogroup", {{"groupid", gcarl}, {"fileids", {"f5"}}}, 3)["msg"], "添加成功");
  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", gcarl}, {"fileids", {"f5"}}}, 3, &http), refused);
  EXPECT_EQ(http, 403);
  EXPECT_EQ(Sql("select count(*) from dravo_album_group_file where groupid=" + std::to_string(gcarl)), "1");

  EXPECT_EQ(Post("/api/album/removefromgroup", {{"groupid", ga}, {"fileids", {"f1", "f2"}}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select albumid from dravo_album_group_file where groupid=" + std::to_string(ga)), "3");
  Post("/api/album/addtogroup", {{"groupid", gb}, {"fileids", {"f3"}}});
  EXPECT_EQ(Post("/api/album/delgroup", {{"id", gbob}})["msg"], "分组不存在");
  EXPECT_EQ(Post("/api/album/delgroup", {{"id", ga}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_album_group_file where groupid=" + std::to_string(ga)), "0");
  // Deleting an item takes its memberships too; the items of a deleted group stay.
  EXPECT_EQ(Sql("select count(*) from dravo_album"), "5");
  Post("/api/album/delete", {{"fileids", {"f3"}}});
  Post("/api/album/cleartrash", json::object());
  EXPECT_EQ(Sql("select count(*) from dravo_album_group_file where groupid<>" + std::to_string(gcarl)), "0");
}

// The device list: every device that backed up and still has its sign-in row, once.
TEST_P(AlbumTest, Devices) {
  EXPECT_EQ(Post("/api/album/getdevicelist", json::object()), json({{"status", 1}, {"msg", "获取成功"}, {"data", json::array()}}));
  AddRow(1, "a.jpg", "jpg", "image", "/x", "", 1, 1, "d1");
  AddRow(2, "b.jpg", "jpg", "image", "/x", "", 0, 1, "d1");
  AddRow(3, "c.jpg", "jpg", "image", "/x", "", 1, 1, "gone");
  auto r = Post("/api/album/getdevicelist", json::object());
  ASSERT_EQ(r["data"].size(), 1u) << r;
  EXPECT_EQ(r["data"][0]["deviceid"], "d1");
  EXPECT_EQ(r["data"][0]["uid"], 1);
  EXPECT_EQ(Post("/api/album/getdevicelist", json::object(), 3)["msg"], "您没有相册权限");
}

INSTANTIATE_TEST_SUITE_P(Engines, AlbumTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
