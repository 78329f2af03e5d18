// WebDAV on a OneDrive drive (the loopback Graph stand-in), where it differs from the other file
// systems: each row names its item by the item's path, reads redirect to the item's download
// link, and a MOVE is answered once its item has moved too.
#include <atomic>
#include <thread>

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
};

// A row's object is its item's path in Graph; the download link names the file, percent-encoded;
// a MOVE moves the row and the item before it is answered.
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
  EXPECT_EQ(Row("f1")["object"], "files/1/a2.txt");
  EXPECT_TRUE(graph_->Exists("files/1/a2.txt"));
  EXPECT_FALSE(graph_->Exists("files/1/docs/a.txt"));
}

// The stand-in holds the item's move until the test lets it go: the MOVE is not answered
// meanwhile, and once answered the client's next request on the moved item (a COPY) finds it.
// Answered before the item moved, a COPY sent at once asked Graph for the item at a path it had
// left or not yet reached.
TEST_P(OneDriveDavTest, MoveIsAnsweredOnceItsItemMoved) {
  test::OpenAtEnd held;
  graph_->hold_moves = held.gate;
  std::atomic<bool> answered{false};
  int status = 0;
  std::thread mover([&] {
    status = D("MOVE", "/webdav/docs/a.txt", "", {{"Destination", Url("a2.txt")}}).status;
    answered = true;
  });
  for (int i = 0; i < 1200 && graph_->moves_arrived == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(graph_->moves_arrived, 1);
  // Room for an answer sent before the move, which would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "the MOVE was answered while its item had not moved";
  held.gate->Open();
  mover.join();
  EXPECT_EQ(status, 201);
  EXPECT_TRUE(graph_->Exists("files/1/a2.txt"));
  EXPECT_EQ(D("COPY", "/webdav/a2.txt", "", {{"Destination", Url("a3.txt")}}).status, 201);
  EXPECT_EQ(Content("/a3.txt"), "A");
}

INSTANTIATE_TEST_SUITE_P(webdav, OneDriveDavTest, ::testing::Values(Fs::OneDrive), FsName);

}  // namespace
}  // namespace dravo::test::webdav
