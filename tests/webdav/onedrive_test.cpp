// WebDAV on a OneDrive drive, against the loopback Graph stand-in: items follow the rows, uploads
// replace what is there, and reads redirect to the item's download link.
#include <thread>

#include "../onedrive/graph_standin.h"
#include "fixture.h"

namespace dravo::test::webdav {
namespace {

class OneDriveDavTest : public DavTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    DavTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (2,'od','onedrive',1,'files'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'cloud','onedrive',1000000)");
    graph_.AddFolder("files/1/docs");
    graph_.AddFile("files/1/docs/a.txt", "A");
    graph_.AddFile("files/1/b c.txt", "B");
    AddItem({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .hash = {},
             .object = {}});
    AddItem({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
             .size = 1, .hash = {}, .object = {}});
    AddItem({.file_id = "f4", .parent = "root", .name = "b c.txt", .type = "file", .path = "/b c.txt", .size = 1,
             .hash = {}, .object = {}});
    AddAccount(1, 1, 2, "", "odpass");
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }
  void AddItem(Entry e) {
    e.drive = 2;
    e.object = "files/1" + e.path;
    Add(e, false);
  }
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) const {
    return Dav(method, target, "admin", "odpass", body, std::move(headers));
  }
  // Waits for the background move: the item at `path` in Graph and `object` in the row.
  bool Arrived(const std::string& file_id, const std::string& path) const {
    for (int i = 0; i < 100; ++i) {
      if (graph_.Exists(path) && Row(file_id)["object"] == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  onedrive::GraphStandin graph_;
};

TEST_F(OneDriveDavTest, ItemsFollowTheRequests) {
  auto list = D("PROPFIND", "/webdav/", "", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/webdav/docs/</D:href>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<D:href>/webdav/b%20c.txt</D:href>"), std::string::npos);

  // The link names the file, percent-encoded.
  auto get = D("GET", "/webdav/b%20c.txt");
  EXPECT_EQ(get.status, 302);
  EXPECT_NE(get.Header("Location").find("fullfilename=b%20c.txt"), std::string::npos) << get.Header("Location");

  EXPECT_EQ(D("PUT", "/webdav/docs/new.txt", "hello").status, 201);
  EXPECT_EQ(graph_.Content("files/1/docs/new.txt"), "hello");
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/new.txt'")[0]["object"], "files/1/docs/new.txt");
  EXPECT_EQ(D("PUT", "/webdav/docs/new.txt", "again").status, 204);
  EXPECT_EQ(graph_.Content("files/1/docs/new.txt"), "again");

  EXPECT_EQ(D("MKCOL", "/webdav/docs/made/").status, 201);
  EXPECT_TRUE(graph_.IsFolder("files/1/docs/made"));
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/made'")[0]["object"], "files/1/docs/made");

  // DELETE is for good: the row and the item go, nothing reaches the trash.
  EXPECT_EQ(D("DELETE", "/webdav/b%20c.txt").status, 204);
  EXPECT_TRUE(Rows("select id from dravo_files where file_id='f4'").empty());
  EXPECT_FALSE(graph_.Exists("files/1/b c.txt"));
  EXPECT_FALSE(graph_.Exists("files/1/trash/b c.txt"));

  const std::string dest = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webdav/a2.txt";
  EXPECT_EQ(D("MOVE", "/webdav/docs/a.txt", "", {{"Destination", dest}}).status, 201);
  EXPECT_EQ(Row("f1")["path"], "/a2.txt");
  EXPECT_TRUE(Arrived("f1", "files/1/a2.txt"));
  EXPECT_EQ(graph_.TokensLeaked(), 0);
}

}  // namespace
}  // namespace dravo::test::webdav
