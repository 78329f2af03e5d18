// Image hosting over HTTP against the built server on the storage kinds beyond local disk: S3 on
// moto, the OSS, OBS and Upyun stand-ins and the Graph stand-in (bytes compared), instant uploads.
#include "tc_fixture.h"

#include "../objstore/peers.h"
#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/s3/transport.h"
#include "support/moto_bucket.h"

namespace dravo::test::tuchuang {
namespace {

// Stores: the S3 API on moto (parts of 5 MiB, the completion checked against the caller, one
// object for an instant upload), OSS and OBS stand-ins, Upyun's form; their public links are
// 302 to a signed delivery link of 900 seconds on the request's own address.
class TcStoreTest : public TcTest {
 protected:
  void SetUp() override {
    TcTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
    // moto reports a skip with its reason, not a failure.
    if (!s3_.Open("tuchuang", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 100000000}}));
  }
  MotoBucket s3_;
};

// Follows one file through its life on S3: the part plan, PUTs straight to the store, refused
// completions, the real one, a second file with the same content, and last the public link.
TEST_F(TcStoreTest, S3UploadInstantAndRedirect) {
  const int64_t tc = Config("s3", 2, "root");
  // Sizes at the part limit and one byte to either side: the count is rounded up, so 5242881 bytes
  // need two parts while 5242880 need one.
  struct Parts {
    size_t size;
    size_t parts;
  } plans[] = {{5242880, 1}, {5242881, 2}, {5242879, 1}};
  for (const auto& p : plans) {
    // None of these starts is completed, so the repeated hash "plan" never belongs to a stored
    // file and each call gets a fresh plan.
    auto r = Tc("createfile", {{"tcid", tc}, {"truepath", "p.bin"}, {"folderid", "x"}, {"filehash", "plan"}, {"filesize", p.size}});
    ASSERT_EQ(r["status"], 2) << r;
    EXPECT_EQ(r["partlist"].size(), p.parts) << p.size;
  }
  // One byte over the limit, which gives a full first part and a second part of a single byte.
  const std::string content = Bytes(5242880 + 1, 4);
  auto s = Start(tc, "big.png", content);
  ASSERT_EQ(s["drivetype"], "s3") << s;
  json parts = json::array();
  for (const auto& p : s["partlist"]) {
    const int n = p["part_number"];
    s3c::StoreRequest put;
    put.method = "PUT";
    put.url = p["upload_url"];
    // Part numbers start at 1, hence n - 1: part 2 begins at byte 5242880 and holds the one byte
    // left.
    put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
    auto resp = s3c::Perform(put);
    ASSERT_EQ(resp.status, 200) << resp.body;
    // S3 joins a multipart upload from the number and ETag of each part, so the ETag has to be the
    // one the store answered for that very PUT.
    parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
  }
  json extra = {{"fileid", s["fileid"]}, {"uploadid", s["uploadid"]}, {"partlist", parts}};
  // Another user's completion, a bogus parent and an unknown upload are refused.
  ASSERT_EQ(Tc("savetuchuang", {{"title", "hers"}, {"driveid", 9}, {"folderid", "root"}}, nullptr, 3)["msg"], "保存成功");
  // Configuration and parent are carol's own and valid, so what remains wrong is that the upload
  // in extra was started by the administrator.
  json theirs = {{"filehash", utils::Sha1s(content)}, {"filename", s["filename"]}, {"filesize", content.size()},
                 {"pfileid", "root"}, {"tcid", Rows("select id from dravo_tuchuang where uid=3")[0]["id"]}};
  theirs.update(extra);
  EXPECT_NE(Tc("complatefileupload", theirs, nullptr, 3)["status"], 1);
  json unknown = extra;
  unknown["fileid"] = "no-such-upload";
  EXPECT_EQ(Complete(tc, s, content, unknown)["msg"], "获取缓存数据失败");
  // Only fileid is added here; uploadid and partlist are absent, which is a parameter error and
  // not an unknown upload.
  EXPECT_EQ(Complete(tc, s, content, {{"fileid", s["fileid"]}})["msg"], "参数错误");
  // Uses the same extra as carol's refused attempt, so this also proves that the refusals left the
  // upload intact.
  auto done = Complete(tc, s, content, extra);
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["fileid"], s["fileid"]);
  // The row's object field is the key in the bucket; the instant upload below is compared with it.
  const std::string key = Row(done["fileid"])["object"];
  // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of binary data.
  EXPECT_TRUE(s3_.Object(key) == content);
  EXPECT_EQ(Complete(tc, s, content, extra)["msg"], "文件已存在");

  auto inst = Start(tc, "same.png", content);
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  EXPECT_EQ(inst["drivetype"], "s3");
  // The new entry has its own row but points at the same key: nothing was copied in the bucket,
  // and two rows now share one object.
  EXPECT_EQ(Row(inst["fileid"])["object"], key);

  const std::string port = std::to_string(server_->port());
  // An empty first value means that the header is not sent, in which case the link has to stay on
  // http.
  for (auto [proto, scheme] : std::vector<std::pair<std::string, std::string>>{{"", "http"}, {"https", "https"}}) {
    std::map<std::string, std::string> h;
    if (!proto.empty()) h["X-Forwarded-Proto"] = proto;
    auto r = Public(done["tcsn"], h);
    EXPECT_EQ(r.status, 302);
    const std::string loc = r.Header("Location");
    // rfind with position 0 matches only at the very start, so the result is 0 for a link with
    // this prefix and npos otherwise. The port stays in the https link as well.
    EXPECT_EQ(loc.rfind(scheme + "://127.0.0.1:" + port + "/getfile/" + done["fileid"].get<std::string>() + "?", 0), 0u) << loc;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(loc, m, std::regex("expires=([0-9]+)")));
    // expires is an absolute time in seconds: a link made at 1000 should carry 1900, and 1895 to
    // 1905 pass, which allows for the time between the reply and this line.
    EXPECT_NEAR(std::stoll(m[1]), std::time(nullptr) + 900, 5);
    EXPECT_NE(loc.find("type=download"), std::string::npos);
  }
  auto r = Public(done["tcsn"]);
  // Get takes a path, so scheme and host are cut off. No token is sent: the signature in the link
  // has to be enough for the second redirect.
  auto signed_link = server_->Get(r.Header("Location").substr(r.Header("Location").find("/getfile/")));
  EXPECT_EQ(signed_link.status, 302);
}

// Built on TcTest and not on TcStoreTest, so it runs without moto.
TEST_F(TcTest, OssObsAndUpyunUploads) {
  // The second function turns a request path into the key to store under. It cuts five characters,
  // the length of "/bkt/" and, for Upyun, "/svc/", so a bucket name of another length would shift
  // the keys.
  objstore::Standin oss([](const objstore::StandinRequest&) { return std::string(); },
                        [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  objstore::Standin obs([](const objstore::StandinRequest&) { return std::string(); },
                        [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  objstore::Standin upyun([](const objstore::StandinRequest&) { return std::string(); },
                          [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(3,'oss','oss',1,'o'," + Quote(oss.origin()) + ",'ak','sk','bkt'),(4,'obs','obs',1,'b'," + Quote(obs.origin()) +
      ",'ak','sk','bkt'),(5,'up','upyun',1,'u'," + Quote(upyun.origin()) + ",'op','pw','svc');"
      "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (3,1,3,'oss','oss',100000000),"
      "(4,1,4,'obs','obs',100000000),(5,1,5,'upyun','upyun',100000000)");
  struct Case {
    int drive;
    objstore::Standin* store;
  } cases[] = {{3, &oss}, {4, &obs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const int64_t tc = Config("d" + std::to_string(c.drive), c.drive, "root");
    // The drive number is the seed, so OSS and OBS get different content and the second start
    // cannot match the first file's hash. The size gives two parts, the last of 7 bytes.
    const std::string content = Bytes(5242880 + 7, c.drive);
    auto s = Start(tc, "x.png", content);
    ASSERT_EQ(s["status"], 2) << s;
    json parts = json::array();
    for (const auto& p : s["partlist"]) {
      const int n = p["part_number"];
      s3c::StoreRequest put;
      put.method = "PUT";
      put.url = p["upload_url"];
      put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
      auto resp = s3c::Perform(put);
      ASSERT_EQ(resp.status, 200) << resp.body;
      parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
    }
    // The same three store fields as on S3: these kinds finish a multipart upload too, unlike
    // Upyun below.
    auto done = Complete(tc, s, content, {{"fileid", s["fileid"]}, {"uploadid", s["uploadid"]}, {"partlist", parts}});
    ASSERT_EQ(done["status"], 1) << done;
    EXPECT_TRUE(c.store->Content(Row(done["fileid"])["object"]) == content);
  }
  const int64_t tc = Config("up", 5, "root");
  auto s = Start(tc, "a+b c.png", "upyun bytes");
  ASSERT_EQ(s["drivetype"], "upyun") << s;
  const json conf = s["upyunconf"];
  const std::string savepath = conf["savepath"];
  // The last 14 characters are the underscore and the escaped name. Both the plus sign and the
  // space of "a+b c.png" come back as %20.
  EXPECT_EQ(savepath.substr(savepath.size() - 14), "_a%20b%20c.png");
  s3c::StoreRequest put;
  put.method = "PUT";
  // savepath arrives already escaped and is joined as it is; escaping it again would turn %20 into
  // %2520 and address another object.
  put.url = conf["upyunbaseurl"].get<std::string>() + "/" + conf["bucket"].get<std::string>() + "/" + savepath;
  // Upyun's signature covers the date, so both headers must come from the same start reply.
  put.headers = {{"Authorization", conf["upyunsign"]}, {"X-Date", conf["date"]}};
  put.body = s3c::Body::FromText("upyun bytes");
  ASSERT_EQ(s3c::Perform(put).status, 200);
  // The file went up in one PUT, so there is no uploadid or part list to send, and fileid is
  // enough.
  auto done = Complete(tc, s, "upyun bytes", {{"fileid", s["fileid"]}});
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(upyun.Content(Row(done["fileid"])["object"]), "upyun bytes");
}

// OneDrive: the month folder in Graph, small files through the server's OneDrive upload with the
// hosted row, larger ones in a session finished by the callback, an awaited copy for an instant
// upload; the completion route does not serve OneDrive.
class TcOneDriveTest : public TcTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    TcTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (2,'od','onedrive',1,'files'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'cloud','onedrive',100000000)");
    // The month folders are created below this one, so it has to exist in Graph before the first
    // start.
    graph_.AddFolder("files/1");
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }
  onedrive::GraphStandin graph_;
};

TEST_F(TcOneDriveTest, SessionsSmallFilesAndInstantCopies) {
  const int64_t tc = Config("od", 2, "root");
  // Exactly 4 MiB still counts as small, although the message says less than 4M; the 4194305 bytes
  // further down are the first size to get a session.
  auto small = Tc("createfile", {{"tcid", tc}, {"truepath", "s.png"}, {"folderid", "x"}, {"filehash", "h4"}, {"filesize", 4194304}});
  EXPECT_EQ(small["msg"], "小于4M本地上传") << small;
  EXPECT_EQ(small["fileid"], "");
  // The start alone creates the month folder, even though no content has been sent yet.
  EXPECT_TRUE(graph_.IsFolder("files/1/" + Month()));
  // The small file goes through the server's OneDrive upload, which hosts it.
  const std::string b = "----tc-od";
  // Size and hash here describe the five bytes really sent, not the 4 MiB declared at the start.
  // The stored name and parent folder carry over from that reply, and uploadtype with tcid asks
  // for the file to be hosted.
  std::string form;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"filename", small["filename"]}, {"pfileid", small["pfileid"]}, {"filesize", "5"}, {"driveid", "2"},
           {"filehash", utils::Sha1s("small")}, {"uploadtype", "tuchuang"}, {"tcid", std::to_string(tc)}})
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.png\"\r\n\r\nsmall\r\n--" + b + "--\r\n";
  auto up = server_->Request("POST", "/api/file/uploadonedrive", form,
                             {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + b}})
                .Json();
  ASSERT_EQ(up["status"], 1) << up;
  EXPECT_EQ(up["tcsn"].get<std::string>().size(), 10u);
  EXPECT_EQ(graph_.Content("files/1/" + Month() + "/" + small["filename"].get<std::string>()), "small");

  const std::string content = Bytes(4194305, 5);
  auto s = Start(tc, "big.png", content);
  ASSERT_EQ(s["msg"], "直传") << s;
  const std::string item = "files/1/" + Month() + "/" + s["filename"].get<std::string>();
  s3c::StoreRequest put;
  put.method = "PUT";
  put.url = s["authurl"];
  // The end of the range is inclusive, hence size - 1: the header reads "bytes 0-4194304/4194305".
  // As one range covers the whole file, the session is finished by this PUT and answers 201.
  put.headers = {{"Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size())}};
  put.body = s3c::Body::FromText(content);
  EXPECT_EQ(s3c::Perform(put).status, 201);
  EXPECT_TRUE(graph_.Content(item) == content);
  const std::string callback = s["callback"];
  EXPECT_EQ(callback.rfind("http://127.0.0.1:" + std::to_string(server_->port()) + "/api/callback/onedrive/finish/", 0), 0u);
  // The callback is a full address, so it is cut down to its path for Post. No Authorization
  // header goes along: the link itself has to identify the upload.
  auto fin = server_->Post(callback.substr(callback.find("/api/")),
                           {{"hash", "hb"}, {"filetype", "image/png"}, {"driveid", "2"}, {"uploadtype", "tuchuang"},
                            {"tcid", std::to_string(tc)}})
                 .Json();
  ASSERT_EQ(fin["status"], 1) << fin;
  // The id given out at the start becomes the file's row only through the callback, with the Graph
  // path as its object.
  EXPECT_EQ(Row(s["fileid"])["object"], item);
  EXPECT_EQ(Rows("select file_id from dravo_tuchuangfile where sn=" + Quote(fin["tcsn"])),
            json({{{"file_id", s["fileid"]}}}));
  auto link = Public(fin["tcsn"]);
  EXPECT_EQ(link.status, 302);

  // An instant upload needs both halves: the row supplies the matching hash, and the item in Graph
  // is the source that gets copied.
  graph_.AddFile("files/1/src.png", "S");
  Add({.file_id = "src", .parent = "root", .name = "src.png", .type = "file", .path = "/src.png", .size = 1, .hash = "hS",
       .object = "files/1/src.png", .drive = 2},
      false);
  // One byte would normally get the small-file answer, so the expected reply shows that a known
  // hash is looked for before the size is judged.
  auto inst = Tc("createfile", {{"tcid", tc}, {"truepath", "c.png"}, {"folderid", "x"}, {"filehash", "hS"}, {"filesize", 1}});
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  // The copy is there when the answer comes.
  EXPECT_TRUE(graph_.Exists("files/1/" + Month() + "/" + inst["filename"].get<std::string>()));
  // The fields are filled in and the configuration is the caller's, so the refusal comes from the
  // storage kind.
  EXPECT_EQ(Tc("complatefileupload", {{"filehash", "h"}, {"filename", "n.png"}, {"filesize", 1}, {"pfileid", "root"},
                                       {"tcid", tc}})["msg"],
            "策略类型暂不支持");
}

}  // namespace
}  // namespace dravo::test::tuchuang
