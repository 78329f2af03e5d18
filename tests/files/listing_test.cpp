// Listings of a personal drive over HTTP: filters, sorts, pages, the folder chain, search,
// favourites and trash, one entry, and the drive list and storage overview.
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

// Reduces a reply to its file_id values in reply order, so one vector comparison checks both which
// rows came and how they were sorted. A reply whose data is missing or not an array gives an empty
// vector, the same as an empty listing, so FiltersSortsAndPages checks status and msg as well.
std::vector<std::string> Ids(const json& reply) {
  std::vector<std::string> out;
  if (!reply.contains("data") || !reply["data"].is_array()) return out;
  // An entry without file_id adds an empty string instead of throwing, so it shows up as a
  // difference in the compared vectors.
  for (const auto& e : reply["data"]) out.push_back(e.value("file_id", ""));
  return out;
}

// Seeds eleven rows, eight live and three in the trash, which the tests below read by id. Their
// times, sizes and flags are picked so that different sort keys and filters give different
// answers; a changed value here shifts expected orders and sums in several tests.
class ListingTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so without this check the
    // rows would be added to a fixture that was not set up.
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .updatetime = 1005});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 10, .updatetime = 1001});
    Add({.file_id = "f6", .parent = "d1", .name = "b.jpg", .type = "file", .path = "/docs/b.jpg", .deep = 2,
         .size = 30, .updatetime = 1003});
    // The folder d2 is older (1002) than its sibling f6 (1003), yet is expected before it: this
    // proves that folders come first and time decides only after that.
    Add({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2,
         .updatetime = 1002});
    Add({.file_id = "d3", .parent = "d2", .name = "inner", .type = "folder", .path = "/docs/sub/inner", .deep = 3,
         .updatetime = 999});
    Add({.file_id = "f3", .parent = "root", .name = "photo.jpg", .type = "file", .path = "/photo.jpg", .size = 20,
         .updatetime = 1004});
    Add({.file_id = "f4", .parent = "root", .name = "zeta.txt", .type = "file", .path = "/zeta.txt", .size = 5,
         .favorite = 1});
    Add({.file_id = "d4", .parent = "root", .name = "other", .type = "folder", .path = "/other"});
    Add({.file_id = "t1", .parent = "trash", .name = "old.txt", .type = "file", .path = "/trash/old.txt", .deep = 0,
         .status = 0, .size = 7});
    Add({.file_id = "t2", .parent = "trash", .name = "bin", .type = "folder", .path = "/trash/bin", .deep = 0,
         .status = 0});
    // A trashed favourite inside a trashed folder. It must appear neither among the favourites,
    // because it is not live, nor in the trash list, because its parent is t2 and not the trash
    // itself.
    Add({.file_id = "t3", .parent = "t2", .name = "in.txt", .type = "file", .path = "/trash/bin/in.txt", .deep = 1,
         .status = 0, .size = 3, .favorite = 1});
  }
};

// Each listing keeps its rows, folders first where it says so, in the allow-listed order and page.
TEST_F(ListingTest, FiltersSortsAndPages) {
  struct Case {
    const char* what;
    std::string route;
    json body;
    // The ids in exact order. The depth-first down list reads as blocks: d1, d4, f3, f4 are the
    // children of root, then d2, f6, f1 those of d1, then d3 that of d2; the empty d4 adds
    // nothing. In the folder search d4, which has no time of its own above, falls between d2
    // (1002) and d3 (999).
    std::vector<std::string> ids;
  } cases[] = {
      {"default order: folders, then updatetime desc", "list", {{"driveid", "1"}, {"p_file_id", "d1"}},
       {"d2", "f6", "f1"}},
      {"name ascend", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"order_by", "name"}, {"order_direction", "ascend"}},
       {"d2", "f1", "f6"}},
      {"size descend", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"order_by", "size"}, {"order_direction", "descend"}},
       {"d2", "f6", "f1"}},
      {"ASC is not a direction", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"order_by", "name"}, {"order_direction", "ASC"}},
       {"d2", "f6", "f1"}},
      {"id is not a sort key", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"order_by", "id"}, {"order_direction", "ascend"}},
       {"d2", "f6", "f1"}},
      {"a column name is never SQL", "list",
       {{"driveid", "1"}, {"p_file_id", "d1"}, {"order_by", "name; drop table dravo_files"}, {"order_direction", "ascend"}},
       {"d2", "f6", "f1"}},
      {"category across the drive", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"category", "images"}}, {"f3", "f6"}},
      {"no parent, no category", "list", {{"driveid", "1"}}, {}},
      {"keywords", "list", {{"driveid", "1"}, {"p_file_id", "d1"}, {"keywords", "a."}}, {"f1"}},
      {"folders only", "list", {{"driveid", "1"}, {"p_file_id", "root"}, {"type", "folder"}}, {"d1", "d4"}},
      {"type file does not filter a folder", "list", {{"driveid", "1"}, {"p_file_id", "root"}, {"type", "file"}},
       {"d1", "d4", "f3", "f4"}},
      {"second page", "list", {{"driveid", "1"}, {"p_file_id", "root"}, {"page", 2}, {"limit", 2}}, {"f3", "f4"}},
      {"page 0 lists everything", "list", {{"driveid", "1"}, {"p_file_id", "root"}, {"page", 0}, {"limit", 2}},
       {"d1", "d4", "f3", "f4"}},
      {"folder tree: top level", "getfolderlist", {{"driveid", "1"}}, {"d1", "d4"}},
      {"folder tree down to a folder", "getfolderlist", {{"driveid", "1"}, {"p_file_id", "root"}, {"tofileid", "d3"}},
       {"d1", "d4", "d2", "d3"}},
      {"folder tree: unknown folder adds nothing", "getfolderlist", {{"driveid", "1"}, {"tofileid", "nope"}},
       {"d1", "d4"}},
      {"search files", "search", {{"driveid", "1"}, {"keywords", ".txt"}, {"type", "file"}}, {"f1", "f4"}},
      {"search folders", "search", {{"driveid", "1"}, {"type", "folder"}}, {"d1", "d2", "d4", "d3"}},
      {"search by category", "search", {{"driveid", "1"}, {"type", "search"}, {"category", "images"}}, {"f3", "f6"}},
      {"favourites: live only", "favlist", {{"driveid", "1"}, {"type", "favorite"}}, {"f4"}},
      {"trash: top entries only", "favlist", {{"driveid", "1"}, {"type", "trash"}}, {"t2", "t1"}},
      {"library trash of no library", "favlist", {{"driveid", "1"}, {"type", "trash"}, {"leixing", "library"}}, {}},
      {"down list of an empty parent", "getdownlist", {{"driveid", "1"}}, {}},
      {"down list: blocks in depth-first order", "getdownlist", {{"driveid", "1"}, {"p_file_id", "root"}},
       {"d1", "d4", "f3", "f4", "d2", "f6", "f1", "d3"}},
  };
  // The cases only read, so they share one set of rows and their order does not matter. A listing
  // that finds nothing is still a success with status 1.
  for (const auto& c : cases) {
    auto r = Call(c.route, c.body);
    EXPECT_EQ(r["status"], 1) << c.what << ": " << r.dump();
    EXPECT_EQ(r["msg"], "获取成功") << c.what;
    // The reply holds no total even when it is cut into pages: the second page of root returns two
    // rows and does not say that there are four.
    EXPECT_FALSE(r.contains("total")) << c.what;
    EXPECT_EQ(Ids(r), c.ids) << c.what;
  }
  // The table survived the sort text above.
  EXPECT_EQ(Rows("select count(*) as n from dravo_files")[0]["n"], 11);
}

// Search and favourites always page (limit 0 means 50, page 0 is page 1); list and
// getfolderlist page only when both page and limit are given.
TEST_F(ListingTest, DefaultPages) {
  // Adds 55 live favourites, g1 to g55, to the empty folder d4 in one statement. With f4 from
  // SetUp the drive then has 56 favourites, more than one page of 50, while the .bin search
  // matches 55.
  Sql("with recursive n(i) as (select 1 union all select i+1 from n where i<55) "
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,status,type,path,deep,favorite,updatetime) "
      "select 1,1,'g'||i,'d4','g'||i||'.bin',1,'file','/other/g'||i||'.bin',2,1,2000+i from n");
  struct Case {
    std::string route;
    json body;
    // Worked from the 55 rows: a limit of 50 leaves 5 for page 2, and a limit of 20 leaves 15 for
    // page 3. The list call without page and limit returns the whole 55.
    size_t count;
  } cases[] = {
      {"search", {{"driveid", "1"}, {"keywords", ".bin"}, {"limit", 0}}, 50},
      {"search", {{"driveid", "1"}, {"keywords", ".bin"}, {"page", 2}, {"limit", 50}}, 5},
      {"favlist", {{"driveid", "1"}, {"type", "favorite"}}, 50},
      {"list", {{"driveid", "1"}, {"p_file_id", "d4"}}, 55},
      {"list", {{"driveid", "1"}, {"p_file_id", "d4"}, {"page", 3}, {"limit", 20}}, 15},
  };
  for (const auto& c : cases) {
    auto r = Call(c.route, c.body);
    EXPECT_EQ(r["data"].size(), c.count) << c.route << " " << c.body.dump();
  }
  // Compares ids and not counts, since full pages of 10 rows have the same count whichever page
  // was served.
  EXPECT_EQ(Ids(Call("search", {{"driveid", "1"}, {"keywords", ".bin"}, {"page", 0}, {"limit", 10}})),
            Ids(Call("search", {{"driveid", "1"}, {"keywords", ".bin"}, {"page", 1}, {"limit", 10}})));
}

// One entry answers with the record's JSON form: times and status as texts, flags as numbers,
// no row id, owner or depth.
TEST_F(ListingTest, OneEntryAndItsJsonForm) {
  auto r = Call("get", {{"driveid", "1"}, {"file_id", "f1"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  // A const reference: in nlohmann's library, operator[] on a const object is undefined for a
  // missing key. The status is therefore asserted first, which stops the test before a failed
  // reply is read as an entry.
  const json& e = r["data"];
  EXPECT_EQ(e["file_id"], "f1");
  EXPECT_EQ(e["p_file_id"], "d1");
  EXPECT_EQ(e["drive_id"], "1");
  EXPECT_EQ(e["addtime"], "1000");
  EXPECT_EQ(e["updatetime"], "1001");
  // The comparison is strict about the JSON type, so the text "1" here and the number 10 for size
  // are not interchangeable. A field that changed from text to number would fail.
  EXPECT_EQ(e["status"], "1");
  EXPECT_EQ(e["size"], 10);
  EXPECT_EQ(e["share"], 0);
  EXPECT_EQ(e["favorite"], 0);
  EXPECT_EQ(e["special"], 0);
  EXPECT_EQ(e["public"], 0);
  EXPECT_EQ(e["cover"], "");
  // SetUp passes no category for this row, so it is filled in on the way, as it is for the two
  // .jpg rows that the images cases find.
  EXPECT_EQ(e["category"], "doc");
  EXPECT_EQ(e["path"], "/docs/a.txt");
  for (const char* absent : {"id", "uid", "deep", "object", "thumbnail", "libid"}) {
    // Checks for the key itself, so a field sent as null or as an empty text fails too.
    EXPECT_FALSE(e.contains(absent)) << absent;
  }
}

// The failures of the listings, each with its message and HTTP status.
TEST_F(ListingTest, Failures) {
  // Drive 7 exists but belongs to user 2, while 99 in the table below exists for nobody. Both get
  // the same message, so a caller cannot tell a foreign drive from a missing one.
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (7,2,1,'theirs','local',10)");
  struct Case {
    const char* what;
    std::string route;
    // Kept as raw text because some cases send what a json value would not show as clearly: a
    // wrong type next to a right one, or a body that is not JSON.
    std::string body;
    int http;
    std::string msg;
  } cases[] = {
      {"folder tree without drive", "getfolderlist", R"({})", 200, "参数错误"},
      {"drive id as a number", "list", R"({"driveid":1,"p_file_id":"root"})", 200, "数据获取失败"},
      {"page as text", "search", R"({"driveid":"1","page":"1"})", 200, "数据获取失败"},
      {"not JSON", "list", R"(driveid=1)", 200, "数据获取失败"},
      {"another user's drive", "list", R"({"driveid":"7","p_file_id":"root"})", 200, "获取存储空间失败"},
      {"no such drive", "search", R"({"driveid":"99"})", 200, "获取存储空间失败"},
      {"favourites of another user's drive", "favlist", R"({"driveid":"7","type":"trash"})", 200, "获取存储空间失败"},
      {"favlist type", "favlist", R"({"driveid":"1","type":"all"})", 200, "参数错误"},
      {"one entry: number", "get", R"({"driveid":1,"file_id":"f1"})", 400, "数据提交错误"},
      {"one entry in the trash", "get", R"({"driveid":"1","file_id":"t1"})", 200, "获取失败"},
      {"one entry of another drive", "get", R"({"driveid":"7","file_id":"f1"})", 200, "获取失败"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a code left over from the previous request cannot satisfy the check.
    int http = 0;
    auto r = CallRaw(c.route, c.body, &http);
    EXPECT_EQ(http, c.http) << c.what;
    // Compares the whole object: a failure carries status and msg and nothing else, no data key
    // among them.
    EXPECT_EQ(r, (json{{"status", -1}, {"msg", c.msg}})) << c.what;
  }
}

// Library trash and favourites list only the libraries the caller may read: its own, and those
// whose first grant (personal before group) admits reading. The favourite flag is the library's.
TEST_F(ListingTest, LibraryFavouritesAndTrash) {
  Sql("insert into dravo_users (id,username,status) values (2,'other',1)");
  // The installation made "admin" a super administrator, who sees every library.
  Sql("update dravo_users set username='boss' where id=1");
  Sql("insert into dravo_library (id,uid,name) values (1,1,'mine'),(2,2,'granted'),(3,2,'by group'),"
      "(4,2,'refused personally'),(5,2,'not shared')");
  // Library 2 is opened to user 1 personally and library 3 through group 2. Library 4 has both
  // kinds: the group grant would admit, but the personal one with 9 is taken first and refuses,
  // although it was inserted later. The grant on library 5 names user 2 only.
  Sql("insert into dravo_auth_lib (libid,uid,groupid,auth) values (2,1,0,3),(3,0,2,1),(4,0,2,1),(4,1,0,9),(5,2,0,1)");
  // User 2 owns these rows, so the caller sees them through the library and not as their owner.
  // The times fall from 5 to 1 to fix the order l1 to l5. Of the two live favourites, l7 is the
  // newer but lies in the unshared library 5, so only l6 is expected.
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,favorite,updatetime) "
      "values (2,1,'l1','trash','a','file','/trash/a',0,0,0,5),(2,2,'l2','trash','b','file','/trash/b',0,0,0,4),"
      "(2,3,'l3','trash','c','file','/trash/c',0,0,0,3),(2,4,'l4','trash','d','file','/trash/d',0,0,0,2),"
      "(2,5,'l5','trash','e','file','/trash/e',0,0,0,1),(2,2,'l6','root','f','file','/f',1,1,1,6),"
      "(2,5,'l7','root','g','file','/g',1,1,1,7)");
  auto trash = Call("favlist", {{"type", "trash"}, {"leixing", "library"}});
  EXPECT_EQ(Ids(trash), (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(trash["data"][1]["libid"], "2");
  EXPECT_FALSE(trash["data"][1].contains("object"));
  EXPECT_FALSE(trash["data"][1].contains("drive_id"));
  EXPECT_EQ(Ids(Call("favlist", {{"type", "favorite"}, {"leixing", "library"}})), std::vector<std::string>{"l6"});
  // An unknown kind gives an empty list and does not fall back to the drive's favourites, where f4
  // would be found.
  EXPECT_EQ(Ids(Call("favlist", {{"type", "favorite"}, {"leixing", "album"}})), std::vector<std::string>{});
  // Only the stored user name changes here, and it brings l4 and l5 into view. That shows the
  // grants alone had hidden them.
  Sql("update dravo_users set username='admin' where id=1");
  EXPECT_EQ(Ids(Call("favlist", {{"type", "trash"}, {"leixing", "library"}})),
            (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5"}));
}

// The drive list shows the policy's path but no key; the overview counts the trash of every
// drive and each drive's own rows, and grants only where the drive has an addition.
TEST_F(ListingTest, DrivesAndStorage) {
  Sql("update dravo_ploy set accesskeysecret='sekret', accesskeyid='kid' where id=1");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity,addition,def) values (5,1,1,'second','local',100,50,1)");
  // Both drives get a grant, but drive 1 has no addition. Its grant of 9 must therefore stay out
  // of the total and out of its expired field, checked below.
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing,status) values "
      "(1,5,0,50,1,2,1,0),(1,1,0,9,1,2,1,1)");
  Add({.file_id = "x5", .parent = "root", .name = "x.bin", .type = "file", .path = "/x.bin", .size = 1000, .drive = 5});
  auto list = Call("getdrivelist", json::object());
  ASSERT_EQ(list["status"], 1) << list.dump();
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], 5);  // the default drive first
  EXPECT_EQ(list["data"][1]["path"], (server_->home() / "files").string());
  EXPECT_EQ(list["data"][1]["type"], "local");
  EXPECT_EQ(list.dump().find("sekret"), std::string::npos);
  // The search covers the whole reply, so a key leaking under an unexpected field is caught too.
  // The field name accesskeyid does not contain this value, so the name alone cannot trip the
  // check.
  EXPECT_EQ(list.dump().find("kid"), std::string::npos);
  // A drive's keys come in the record's order; the envelope's as in every reply.
  {
    // Parsed again from the raw body because plain nlohmann::json sorts its keys and would hide
    // the order sent; ordered_json keeps it.
    const auto raw = nlohmann::ordered_json::parse(
        server_->Post("/api/file/getdrivelist", json::object(), {{"Authorization", "Bearer " + token_}}).body);
    std::vector<std::string> keys, top;
    for (const auto& [k, v] : raw.items()) top.push_back(k);
    for (const auto& [k, v] : raw["data"][1].items()) keys.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"data", "msg", "status"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "uid", "username", "ployid", "ployname", "name", "type", "path",
                                              "addby", "capacity", "addition", "used", "addtime", "def", "region",
                                              "endpoint", "accesskeyid", "accesskeysecret", "bucket", "domain", "alc",
                                              "thumb", "odredirect", "oddriver", "expired"}));
  }

  auto d = Call("getstoragedetails", json::object());
  ASSERT_EQ(d["status"], 1) << d.dump();
  // Drive 5 brings 150: its capacity of 100 and its addition of 50. The rest is the capacity of
  // drive 1.
  EXPECT_EQ(d["data"]["total"], 1099511627776LL + 150);
  EXPECT_EQ(d["data"]["totalused"], 10 + 30 + 20 + 5 + 7 + 3 + 1000);
  // Drives are told apart by id because this test does not fix their order in the overview.
  for (const auto& drive : d["data"]["drivelist"]) {
    if (drive["id"] == 1) {
      // Live files 10, 30, 20 and 5 make 65, and the trashed 7 and 3 bring it to 75. The 1000
      // bytes of x5 belong to the other drive.
      EXPECT_EQ(drive["used"], 75);
      EXPECT_TRUE(drive["expired"].is_null());
    } else {
      EXPECT_EQ(drive["used"], 1000);
      ASSERT_EQ(drive["expired"].size(), 1u);
      EXPECT_EQ(drive["expired"][0]["driveid"], 5);
    }
  }
}

}  // namespace
}  // namespace dravo::test::files
