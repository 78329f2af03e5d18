// The personal tree on an S3 drive (moto): rows change and object keys stay through rename, move,
// trash and restore; permanent deletion removes exactly the objects no other row still names.
#include <fstream>

#include "support/moto_bucket.h"
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

class S3TreeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("tree", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket"}, {3, 2, "theirs"}}));
  }
  void Put(const std::string& key) {
    s3_.client().PutObject(s3_.name(), key, drive::s3::Body::FromText("object " + key));
  }
  bool Stored(const std::string& key) const {
    try {
      s3_.client().GetObject(s3_.name(), key, (scratch_.path() / "get").string());
      return true;
    } catch (const drive::s3::StoreError& e) {
      if (e.status() == 404) return false;
      throw;
    }
  }
  // An entry of the S3 drive whose content is the object `key` (uploaded too).
  void AddObject(Entry e, const std::string& key) {
    e.drive = 2;
    e.object = key;
    if (e.type == "file") Put(key);
    Add(e, false);
  }

  MotoBucket s3_;
  TempDir scratch_;
};

TEST_F(S3TreeTest, ObjectsFollowTheRowsThatNameThem) {
  AddObject({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"}, "");
  AddObject({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
             .hash = "h1"},
            "2026/1/1/k1_a.txt");
  AddObject({.file_id = "f2", .parent = "d1", .name = "b.txt", .type = "file", .path = "/docs/b.txt", .deep = 2,
             .hash = "h2"},
            "2026/1/1/k2_b.txt");
  // An instant upload of a.txt elsewhere in the drive shares its object.
  AddObject({.file_id = "f7", .parent = "root", .name = "copy.txt", .type = "file", .path = "/copy.txt", .hash = "h1"},
            "2026/1/1/k1_a.txt");
  auto ws = SyncClient({{"all", ""}}, 2);

  ASSERT_EQ(Call("rename", {{"name", "x"}, {"driveid", "2"}, {"fileid", "d1"}})["status"], 1);
  EXPECT_EQ(Row("f1")["path"], "/x/a.txt");
  EXPECT_EQ(Row("f1")["object"], "2026/1/1/k1_a.txt");
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["data"]["newpath"], "/x");

  ASSERT_EQ(Call("filesmoveto", {{"file_ids", {"f2"}}, {"driveid", "2"}, {"to_file_id", "root"}})["status"], 1);
  EXPECT_EQ(Row("f2")["path"], "/b.txt");
  EXPECT_EQ(Row("f2")["object"], "2026/1/1/k2_b.txt");
  ASSERT_EQ(Call("filesmoveto", {{"file_ids", {"f2"}}, {"driveid", "2"}, {"to_file_id", "d1"}})["status"], 1);

  ASSERT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", 2}})["status"], 1);
  EXPECT_EQ(Row("f2")["path"], "/trash/x/b.txt");
  EXPECT_EQ(Row("f2")["object"], "2026/1/1/k2_b.txt");
  ASSERT_EQ(Call("restore", {{"file_ids", {"d1"}}, {"driveid", "2"}, {"p_file_id", "trash"}, {"to_file_id", "root"}})["status"], 1);
  EXPECT_EQ(Row("f2")["status"], 1);
  EXPECT_EQ(Row("f2")["path"], "/x/b.txt");
  ASSERT_EQ(Call("delete", {{"fileids", {"d1"}}, {"driveid", "2"}})["status"], 1);
  for (const char* key : {"2026/1/1/k1_a.txt", "2026/1/1/k2_b.txt"}) EXPECT_TRUE(Stored(key)) << key;

  // The folder's own object goes; a.txt's stays for the live copy that shares it.
  EXPECT_EQ(Call("truedelete", {{"fileids", {"d1"}}, {"driveid", "2"}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_TRUE(Rows("select id from dravo_files where file_id in ('d1','f1','f2')").empty());
  EXPECT_FALSE(Stored("2026/1/1/k2_b.txt"));
  EXPECT_TRUE(Stored("2026/1/1/k1_a.txt"));
  EXPECT_FALSE(Row("f7").is_null());
}

// Objects that only rows of one request name go with them; an object another user's drive on the
// same policy still names (a file saved from a share) stays.
TEST_F(S3TreeTest, SharedObjectsAcrossRequestsAndDrives) {
  AddObject({.file_id = "t1", .parent = "trash", .name = "one.txt", .type = "file", .path = "/trash/one.txt",
             .deep = 0, .status = 0, .hash = "h4"},
            "k4");
  AddObject({.file_id = "t2", .parent = "trash", .name = "two.txt", .type = "file", .path = "/trash/two.txt",
             .deep = 0, .status = 0, .hash = "h4"},
            "k4");
  AddObject({.file_id = "t3", .parent = "trash", .name = "saved.txt", .type = "file", .path = "/trash/saved.txt",
             .deep = 0, .status = 0, .hash = "h5"},
            "k5");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,content_hash,object) values "
      "(2,3,'theirs','root','saved.txt','file','/saved.txt',1,1,'other-hash','k5')");
  AddObject({.file_id = "t4", .parent = "trash", .name = "lib.txt", .type = "file", .path = "/trash/lib.txt",
             .deep = 0, .status = 0, .hash = "h6"},
            "k6");
  Sql("insert into dravo_library (id,uid,name,ployid,type) values (1,2,'team',2,'s3')");
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,object) values "
      "(2,1,'inlib','root','lib.txt','file','/lib.txt',1,1,'k6')");
  EXPECT_EQ(Call("truedelete", {{"fileids", {"t1", "t2", "t3", "t4"}}, {"driveid", "2"}})["status"], 1);
  EXPECT_FALSE(Stored("k4"));
  EXPECT_TRUE(Stored("k5"));
  EXPECT_TRUE(Stored("k6"));
  EXPECT_TRUE(Rows("select id from dravo_files where drive_id=2").empty());
}

// Empty trash deletes more objects than one store request carries, in consecutive batches.
TEST_F(S3TreeTest, ClearTrashInBatches) {
  AddObject({.file_id = "bin", .parent = "trash", .name = "bin", .type = "folder", .path = "/trash/bin", .deep = 0,
             .status = 0},
            "");
  for (int i = 0; i < 501; ++i) Put("many/" + std::to_string(i));
  Sql("with recursive n(i) as (select 0 union all select i+1 from n where i<500) "
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,content_hash,object) "
      "select 1,2,'m'||i,'bin','m'||i,'file','/trash/bin/m'||i,1,0,'hm'||i,'many/'||i from n");
  EXPECT_EQ(Call("cleartrash", {{"driveid", "2"}}), (json{{"status", 1}, {"msg", "清空回收站成功"}}));
  EXPECT_TRUE(Rows("select id from dravo_files where drive_id=2").empty());
  for (int i : {0, 250, 499, 500}) EXPECT_FALSE(Stored("many/" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace dravo::test::files

namespace dravo::test::files {
namespace {

// An editor save puts a new object (name escaped, "+" as %20) and leaves the old one as it was;
// the same text saved into another file reuses that object.
TEST_F(S3TreeTest, EditorSaveWritesNewObjectOrReusesOne) {
  AddObject({.file_id = "f1", .parent = "root", .name = "a+b c.txt", .type = "file", .path = "/a+b c.txt"}, "old1");
  AddObject({.file_id = "f2", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"}, "old2");
  const auto save = [&](const char* id) {
    return Call("saveeditor", {{"content", "edited text"}, {"fileid", id}, {"driveid", "2"}});
  };
  ASSERT_EQ(save("f1")["msg"], "保存成功");
  const std::string key = Row("f1")["object"];
  EXPECT_EQ(key.rfind("s3root/", 0), 0u) << key;
  EXPECT_NE(key.find("_a%20b%20c.txt"), std::string::npos) << key;
  EXPECT_EQ(Row("f1")["size"], 11);
  const auto got = (scratch_.path() / "got").string();
  s3_.client().GetObject(s3_.name(), key, got);
  std::ifstream in(got);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "edited text");
  s3_.client().GetObject(s3_.name(), "old1", got);
  std::ifstream old(got);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()), "object old1");

  ASSERT_EQ(save("f2")["msg"], "保存成功");
  EXPECT_EQ(Row("f2")["object"], key);
  EXPECT_EQ(Row("f2")["content_hash"], Row("f1")["content_hash"]);
  EXPECT_TRUE(Stored("old2"));
}

}  // namespace
}  // namespace dravo::test::files
