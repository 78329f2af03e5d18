// WebDAV on a OneDrive drive (the loopback Graph stand-in), where it differs from the other file
// systems: each row names its item by the item's path, reads redirect to the item's download
// link, and a move's item follows its row in the background.
#include "file_systems.h"

namespace dravo::test::webdav {
namespace {

class OneDriveDavTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/docs");
    LayFile("f1", "d1", "/docs/a.txt", "A");
    LayFile("f4", "root", "/b c.txt", "B");
    AddAccount(1, 1, 2, "", "odpass");
  }
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) const {
    return FsTest::D(method, target, body, std::move(headers), "odpass");
  }
  // Waits for the background move: the item at `path` in Graph and `object` in the row.
  bool Arrived(const std::string& file_id, const std::string& path) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (graph_->Exists(path) && Row(file_id)["object"] == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// A row's object is its item's path in Graph; the download link names the file, percent-encoded;
// a MOVE moves the row at once and the item after it.
TEST_P(OneDriveDavTest, ItemsFollowTheRows) {
  auto get = D("GET", "/webdav/b%20c.txt");
  EXPECT_EQ(get.status, 302);
  EXPECT_NE(get.Header("Location").find("fullfilename=b%20c.txt"), std::string::npos) << get.Header("Location");

  EXPECT_EQ(D("PUT", "/webdav/docs/new.txt", "hello").status, 201);
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/new.txt'")[0]["object"], "files/1/docs/new.txt");
  EXPECT_EQ(D("MKCOL", "/webdav/docs/made/").status, 201);
  EXPECT_TRUE(graph_->IsFolder("files/1/docs/made"));
  EXPECT_EQ(Rows("select object from dravo_files where path='/docs/made'")[0]["object"], "files/1/docs/made");

  EXPECT_EQ(D("MOVE", "/webdav/docs/a.txt", "", {{"Destination", Url("a2.txt")}}).status, 201);
  EXPECT_EQ(Row("f1")["path"], "/a2.txt");
  EXPECT_TRUE(Arrived("f1", "files/1/a2.txt"));
  EXPECT_FALSE(graph_->Exists("files/1/docs/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(webdav, OneDriveDavTest, ::testing::Values(Fs::OneDrive), FsName);

}  // namespace
}  // namespace dravo::test::webdav
