// Drives over HTTP: adding, resizing and deleting them as an administrator, the user's own
// changes, and a drive on a new S3 policy that really reaches the store.
#include <filesystem>
#include <sstream>

#include "admin_test.h"
#include "files/stores/newhandler.h"
#include "support/moto_bucket.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Adds, edits, lists and deletes drives through the administration routes, lets a user read and
// mark their own, and stores objects through drives on an S3 policy. Replies are compared by
// message, and the rows are then read with SQL to see what changed. AddUser already gives a user a
// drive on policy 1, which is why further drives need other policies first. Steps within a test
// build on the drives and flags that earlier ones left. The two S3 tests are skipped when their
// MotoBucket cannot be opened.
class DrivesTest : public AdminTest {
 protected:
  json SaveDrive(const json& body) { return Post("/api/set/savedrive", body); }
  std::string Capacity(long long uid, const std::string& ployid = "1") {
    return Sql("select capacity from dravo_drive where uid=" + std::to_string(uid) + " and ployid=" + ployid);
  }
};

// Capacities are whole numbers in MB, GB or TB (anything else counts as MB); one drive per user
// and policy, only on enabled policies; an edit renames and resizes on the drive's own policy.
TEST_F(DrivesTest, AddAndEdit) {
  long long ann = AddUser("ann", {"1"}, 1, "MB");
  Sql("insert into dravo_ploy (id,title,name,status,path,accesskeyid,accesskeysecret) values "
      "(5,'s3','s3',1,'root','AK','SK'),(6,'off','s3',0,'root','',''),(7,'s3b','s3',1,'root','','')");
  const std::string uid = std::to_string(ann);
  // The valid request comes last, so ann has no drive on policy 5 until then. Policy 6 is
  // disabled, and policy 1 already holds the drive made by AddUser. The TB case is a whole number,
  // but in bytes it would be about 1.1e26, far over the signed 64-bit limit of about 9.2e18, and
  // it gets the same message as 1.5.
  struct Case {
    json body;
    const char* msg;
  } cases[] = {
      {{{"name", "d"}, {"uid", uid}, {"ployid", "5"}, {"capacity", "1.5"}}, "空间请输入整数"},
      {{{"name", ""}, {"uid", uid}, {"ployid", "5"}, {"capacity", "1"}}, "数据不能有空"},
      {{{"name", "d"}, {"uid", uid}, {"ployid", "6"}, {"capacity", "1"}}, "获取存储策略失败"},
      {{{"name", "d"}, {"uid", "999"}, {"ployid", "5"}, {"capacity", "1"}}, "获取用户信息失败"},
      {{{"name", "d"}, {"uid", uid}, {"ployid", "1"}, {"capacity", "1"}}, "该用户已存在相同策略空间"},
      {{{"name", "d"}, {"uid", uid}, {"ployid", "5"}, {"capacity", "99999999999999"}, {"unit", "TB"}}, "空间请输入整数"},
      {{{"name", "d"}, {"uid", uid}, {"ployid", "5"}, {"capacity", "100"}, {"unit", "GB"}}, "添加存储空间成功"},
  };
  for (const auto& c : cases) EXPECT_EQ(SaveDrive(c.body)["msg"], c.msg) << c.body.dump();
  EXPECT_EQ(Capacity(ann, "5"), std::to_string(100LL << 30));
  EXPECT_EQ(Sql("select name||'|'||type||'|'||addby||'|'||def from dravo_drive where uid=" + uid + " and ployid=5"),
            "d|s3|back|0");
  // The uid is bound as text, so the number 5 fails to bind and gives 400, unlike the refusals
  // above.
  SaveDrive({{"name", "x"}, {"uid", 5}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Json()["msg"], "绑定数据失败");

  const std::string drive = Sql("select id from dravo_drive where uid=" + uid + " and ployid=5");
  // Each edit sends policy 7, yet the drive stays on 5, as the check after the loop shows. KB is
  // not a known unit and counts as MB, so 100 becomes 100 * 2^20 = 104857600 bytes. The second
  // edit names uid 1, who does not own the drive, and the earlier capacity stands. 2 TB gives 2 *
  // 2^40 = 2199023255552.
  struct Edit {
    json body;
    const char* msg;
    std::string capacity;
  } edits[] = {
      {{{"id", drive}, {"name", "e"}, {"uid", uid}, {"ployid", "7"}, {"capacity", "100"}, {"unit", "KB"}},
       "编辑存储空间成功", std::to_string(100LL << 20)},
      {{{"id", drive}, {"name", "e"}, {"uid", "1"}, {"ployid", "7"}, {"capacity", "3"}}, "获取存储空间失败",
       std::to_string(100LL << 20)},
      {{{"id", drive}, {"name", "e"}, {"uid", uid}, {"ployid", "7"}, {"capacity", "2"}, {"unit", "TB"}},
       "编辑存储空间成功", std::to_string(2LL << 40)},
  };
  for (const auto& e : edits) {
    EXPECT_EQ(SaveDrive(e.body)["msg"], e.msg) << e.body.dump();
    EXPECT_EQ(Sql("select capacity from dravo_drive where id=" + drive), e.capacity);
  }
  EXPECT_EQ(Sql("select name||'|'||ployid from dravo_drive where id=" + drive), "e|5");

  // The list joins owner and policy, never sends keys, and counts drives whose owner exists.
  Sql("insert into dravo_drive (uid,ployid,name,type,capacity) values (999,5,'orphan','s3',1)");
  // Sorted by id, the rows are the drive that existed before the test, ann's drives on policies 1
  // and 5, and the orphan of uid 999. The orphan is listed with an empty username but left out of
  // the total, hence 4 rows and a total of 3.
  json r = Post("/api/set/getdrivelist", {{"order_by", "id"}, {"order_direction", "ascend"}});
  ASSERT_EQ(r["status"], 1);
  ASSERT_EQ(r["data"].size(), 4u);
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["data"][2]["username"], "ann");
  EXPECT_EQ(r["data"][2]["ployname"], "s3");
  // Policy 5 stores AK and SK, so the empty values show that the reply blanks them, not that none
  // were set.
  EXPECT_EQ(r["data"][2]["accesskeyid"], "");
  EXPECT_EQ(r["data"][2]["accesskeysecret"], "");
  EXPECT_EQ(r["data"][3]["username"], "");
  EXPECT_EQ(Post("/api/set/getdrivelist", {{"uid", uid}, {"leixing", "s3"}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/set/getdrivelist", {{"keywords", "orph"}})["data"].size(), 1u);

  // The two rows differ in capacity and status alone; the list returns the one with status 0,
  // although its endtime of 2 is long past.
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing,status) values (" + uid + "," +
      drive + ",0,5,1,2,1,0),(" + uid + "," + drive + ",0,6,1,2,1,1)");
  r = Post("/api/set/getdriveadditionlist", {{"driveid", drive}, {"uid", uid}});
  ASSERT_EQ(r["data"].size(), 1u);
  EXPECT_EQ(r["data"][0]["capacity"], 5);
}

// Deletion keeps at least one drive per user; a local drive's folder is renamed to its backup
// name or removed (a missing one is no failure); files and shares of the drive go with it.
TEST_F(DrivesTest, Delete) {
  long long ann = AddUser("ann", {"1"});
  const std::string uid = std::to_string(ann);
  const std::string only = Sql("select id from dravo_drive where uid=" + uid);
  // This route takes a numeric id, while savedrive takes text, hence the std::stoll here and the
  // 400 for a string further down.
  EXPECT_EQ(Post("/api/set/deldrive", {{"id", std::stoll(only)}})["msg"], "该用户至少需要一个存储空间");
  Sql("insert into dravo_ploy (id,title,name,status,path) values (5,'disk2','local',1,'" +
      (server_->home() / "disk2").string() + "'),(6,'s3','s3',1,'root')");
  ASSERT_EQ(Post("/api/set/savedrive", {{"name", "b"}, {"uid", uid}, {"ployid", "5"}, {"capacity", "1"}})["msg"],
            "添加存储空间成功");
  ASSERT_EQ(Post("/api/set/savedrive", {{"name", "c"}, {"uid", uid}, {"ployid", "6"}, {"capacity", "1"}})["msg"],
            "添加存储空间成功");
  const std::string d5 = Sql("select id from dravo_drive where uid=" + uid + " and ployid=5");
  const std::string d6 = Sql("select id from dravo_drive where uid=" + uid + " and ployid=6");
  // Nothing has been uploaded, so the user folders are made by hand to give the deletions
  // something to rename or remove.
  std::filesystem::create_directories(server_->home() / "files" / uid);
  std::filesystem::create_directories(server_->home() / "disk2" / uid);
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type) values (" + uid + "," + only +
      ",'a','root','a','file'),(" + uid + "," + d5 + ",'b','root','b','file')");
  Sql("insert into dravo_share (uid,drive_id,file_id) values (" + uid + "," + only + ",'a')");

  struct Case {
    json body;
    const char* msg;
  } refusals[] = {{{{"id", 0}}, "空间ID错误"}, {{{"id", 999}}, "获取存储空间错误"}};
  for (const auto& c : refusals) EXPECT_EQ(Post("/api/set/deldrive", c.body)["msg"], c.msg);
  Post("/api/set/deldrive", {{"id", only}});
  EXPECT_EQ(last_.status, 400);

  ASSERT_EQ(Post("/api/set/deldrive", {{"id", std::stoll(only)}, {"backup", true}})["msg"], "删除存储空间成功");
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "files" / uid));
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(server_->home() / "files")) {
    const std::string n = e.path().filename().string();
    // A backup name is 19 characters followed by "-" and the uid, so the shortest is 21 long. The
    // length test comes first because substr(19) throws on a name shorter than 19.
    if (n.size() > 20 && n.substr(19) == "-" + uid) ++backups;
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=" + only), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_share"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=" + d5), "1");

  ASSERT_EQ(Post("/api/set/deldrive", {{"id", std::stoll(d5)}})["msg"], "删除存储空间成功");
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "disk2" / uid));
  // The S3 drive is now the last one, so the same rule keeps it, though it was not the user's
  // first.
  EXPECT_EQ(Post("/api/set/deldrive", {{"id", std::stoll(d6)}})["msg"], "该用户至少需要一个存储空间");
  EXPECT_EQ(Sql("select count(*) from dravo_drive where uid=" + uid), "1");
}

// A user reads the bytes used in their own drive only, and names and marks their own drives.
TEST_F(DrivesTest, UsersOwnDrives) {
  long long ann = AddUser("ann", {"1"});
  const std::string uid = std::to_string(ann);
  Sql("insert into dravo_ploy (id,title,name,status,path) values (5,'s3','s3',1,'root')");
  Post("/api/set/savedrive", {{"name", "second"}, {"uid", uid}, {"ployid", "5"}, {"capacity", "1"}});
  const std::string first = Sql("select id from dravo_drive where uid=" + uid + " and ployid=1");
  const std::string second = Sql("select id from dravo_drive where uid=" + uid + " and ployid=5");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,size,status) values (" + uid + "," + first +
      ",'a','root','a','file',100,1),(" + uid + "," + first + ",'b','trash','b','file',23,0)");
  std::string token = Token(ann);
  // The trashed entry counts as well: 100 + 23 = 123.
  EXPECT_EQ(PostAs(token, "/api/file/getusedcapacity", {{"driveid", first}})["data"], 123);
  // Asking for another user's drive yields 0 and no error, even for the administrator.
  EXPECT_EQ(PostAs(admin_, "/api/file/getusedcapacity", {{"driveid", first}})["data"], 0);
  EXPECT_EQ(PostAs(token, "/api/file/getusedcapacity", json::object())["msg"], "存储空间错误");
  // The driveid is bound as text here, whereas changedriveinfo below wants a numeric id and
  // answers a string with 400.
  PostAs(token, "/api/file/getusedcapacity", {{"driveid", 5}});
  EXPECT_EQ(last_.status, 400);

  // The cases run in order on the same two drives. Marking the first drive clears the second's
  // mark, so the default moves; setting def to 0 leaves none. Drive 1 is not ann's, so the last
  // case is refused and the marks stay 0|0.
  struct Case {
    json body;
    const char* msg;
    std::string marks;  // "first def|second def"
  } cases[] = {
      {{{"id", std::stoll(second)}, {"name", "mine"}, {"def", 1}}, "修改成功", "0|1"},
      {{{"id", std::stoll(first)}, {"name", "main"}, {"def", 1}}, "修改成功", "1|0"},
      {{{"id", std::stoll(first)}, {"name", "main"}, {"def", 0}}, "修改成功", "0|0"},
      {{{"id", 1}, {"name", "stolen"}, {"def", 1}}, "空间信息错误", "0|0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostAs(token, "/api/file/changedriveinfo", c.body)["msg"], c.msg) << c.body.dump();
    // The inner select fixes the order, since rows reach group_concat in no promised order without
    // it; policy 1 comes before 5, matching "first|second".
    EXPECT_EQ(Sql("select group_concat(def,'|') from (select def from dravo_drive where uid=" + uid +
                  " order by ployid)"),
              c.marks);
  }
  EXPECT_EQ(Sql("select name from dravo_drive where id=1"), "本地磁盘") << "another user's drive is untouched";
  EXPECT_EQ(Sql("select name from dravo_drive where id=" + second), "mine");
  PostAs(token, "/api/file/changedriveinfo", {{"id", "1"}});
  EXPECT_EQ(last_.status, 400);
}

// An S3 policy saved through the administration, with a drive on it, reaches a real S3 store:
// the drive's row joined with its policy drives a put that lands in the bucket.
TEST_F(DrivesTest, NewS3PolicyReachesTheBucket) {
  std::string why;
  MotoBucket s3;
  if (!s3.Open("admin-bucket", why)) GTEST_SKIP() << why;
  auto* moto = &s3.moto();
  drive::s3::S3Client& store = s3.client();
  const std::string bucket = s3.name();

  // Numbers and switches are sent as text. The endpoint is that of the running moto server, so the
  // saved policy leads to the bucket opened above.
  json ploy = {{"title", "moto"}, {"name", "s3"}, {"status", "1"}, {"path", "root"}, {"thumb", "0"},
               {"alc", "private"}, {"endpoint", moto->endpoint()}, {"accesskeyid", "testing"},
               {"accesskeysecret", "testing"}, {"bucket", bucket}, {"domain", ""}, {"region", "us-east-1"},
               {"forcepathstyle", "1"}, {"disablessl", "1"}};
  ASSERT_EQ(Post("/api/set/saveploy", ploy)["msg"], "添加策略成功");
  const std::string ployid = Sql("select id from dravo_ploy where title='moto'");
  long long ann = AddUser("ann", {"1"});
  ASSERT_EQ(Post("/api/set/savedrive", {{"name", "s3"}, {"uid", std::to_string(ann)}, {"ployid", ployid},
                                        {"capacity", "1"}, {"unit", "GB"}})["msg"],
            "添加存储空间成功");

  // The type comes from the drive and the other nine columns from its policy, in the order in
  // which f is read below. Tabs separate them, as none of these values contains one.
  std::string row = Sql("select d.type||char(9)||p.path||char(9)||p.region||char(9)||p.endpoint||char(9)||"
                        "p.accesskeyid||char(9)||p.accesskeysecret||char(9)||p.bucket||char(9)||p.forcepathstyle||"
                        "char(9)||p.disablessl||char(9)||p.alc from dravo_drive d join dravo_ploy p on p.id=d.ployid "
                        "where d.uid=" + std::to_string(ann) + " and d.ployid=" + ployid);
  std::vector<std::string> f;
  std::stringstream in(row);
  // An empty last column would yield no part and fail the count below, so alc has to be filled;
  // here it is "private". An empty column in the middle still counts.
  for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
  ASSERT_EQ(f.size(), 10u) << row;
  dravo::files::stores::drivecommon::DriveInfo info;
  info.type = f[0];
  info.path = f[1];
  info.region = f[2];
  info.endpoint = f[3];
  info.accesskeyid = f[4];
  info.accesskeysecret = f[5];
  info.bucket = f[6];
  info.forcepathstyle = std::stoll(f[7]);
  info.disablessl = std::stoll(f[8]);
  info.alc = f[9];
  auto handler = dravo::files::stores::NewHandler(info);

  TempDir dir;
  // The file is written before FileRSCloser is given its path. The text is 15 bytes long, which is
  // the size set in fields.Info below.
  WriteFile(dir.path() / "a.txt", "content on moto");
  drive::response::FileRSCloser file((dir.path() / "a.txt").string());
  dravo::files::stores::drivecommon::ThumbFields fields;
  fields.Info.size = 15;
  handler->Put(drive::request::Context{}, file, fields, "root/2026/1/1/abc_a.txt");
  // The object is read back with the bucket's own client, not the handler, so the check does not
  // lean on the code under test.
  auto got = store.GetObject(bucket, "root/2026/1/1/abc_a.txt", (dir.path() / "back").string());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(ReadFile(dir.path() / "back"), "content on moto");
}

// The same policy over the upload routes: the user uploads into the drive the administration
// gave them, and the object is in the bucket under the policy's path.
TEST_F(DrivesTest, UploadIntoDriveOnNewS3Policy) {
  std::string why;
  MotoBucket s3;
  if (!s3.Open("admin-upload", why)) GTEST_SKIP() << why;
  auto* moto = &s3.moto();
  drive::s3::S3Client& store = s3.client();
  const std::string bucket = s3.name();
  json ploy = {{"title", "moto"}, {"name", "s3"}, {"status", "1"}, {"path", "admin"}, {"thumb", "0"},
               {"alc", "private"}, {"endpoint", moto->endpoint()}, {"accesskeyid", "testing"},
               {"accesskeysecret", "testing"}, {"bucket", bucket}, {"domain", ""}, {"region", "us-east-1"},
               {"forcepathstyle", "1"}, {"disablessl", "1"}};
  ASSERT_EQ(Post("/api/set/saveploy", ploy)["msg"], "添加策略成功");
  const std::string ployid = Sql("select id from dravo_ploy where title='moto'");
  long long ann = AddUser("ann", {"1"});
  ASSERT_EQ(Post("/api/set/savedrive", {{"name", "s3"}, {"uid", std::to_string(ann)}, {"ployid", ployid},
                                        {"capacity", "1"}, {"unit", "GB"}})["msg"],
            "添加存储空间成功");
  const std::string drive = Sql("select id from dravo_drive where uid=" + std::to_string(ann) + " and ployid=" + ployid);
  const std::string token = Token(ann);

  const std::string content = "uploaded through the drive";
  const std::string hash = utils::Sha1s(content);
  // The create call announces name, hash and size before any content is sent; here it answers
  // status 2 with one part to upload.
  json r = PostAs(token, "/api/file/create", {{"type", "file"}, {"name", "a.txt"}, {"driveid", drive},
                                              {"p_file_id", "root"}, {"filehash", hash},
                                              {"filesize", std::to_string(content.size())}});
  ASSERT_EQ(r["status"], 2) << r.dump();
  ASSERT_EQ(r["partlist"].size(), 1u);
  drive::s3::StoreRequest put;
  put.method = "PUT";
  put.url = r["partlist"][0]["upload_url"];
  put.body = drive::s3::Body::FromText(content);
  auto sent = drive::s3::Perform(put);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The completion repeats hash, size and folder, and is tied to the create call by fileid and
  // uploadid. The ETag comes from the response headers of the PUT, so the upload has to finish
  // first.
  json done = PostAs(token, "/api/file/complateuploadv2",
                     {{"hash", hash}, {"filename", "a.txt"}, {"filesize", std::to_string(content.size())},
                      {"p_file_id", "root"}, {"driveid", drive}, {"fileid", r["fileid"]}, {"uploadid", r["uploadid"]},
                      {"partlist", {{{"etag", sent.headers["ETag"]}, {"part_number", 1}, {"uploaded", true}}}}});
  ASSERT_EQ(done["status"], 1) << done.dump();
  // The test does not choose the object's key, so it is read from the row that the completion's
  // fileid names. Its prefix "admin/" is the path set in the policy.
  const std::string key = Sql("select object from dravo_files where file_id='" + done["fileid"].get<std::string>() + "'");
  EXPECT_EQ(key.rfind("admin/", 0), 0u) << key;
  TempDir dir;
  auto got = store.GetObject(bucket, key, (dir.path() / "back").string());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(ReadFile(dir.path() / "back"), content);
}

}  // namespace
}  // namespace dravo::test
