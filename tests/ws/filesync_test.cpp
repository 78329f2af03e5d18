/*
 * Checks that a file change reaches the connections whose sync folders cover it, and that the
 * frame describes it correctly. The first two tests call the matching and frame functions
 * directly, with no hub. The other two run a TestHub over in-memory connections and register
 * folders with "synclist" frames. They wait for the "synclistret" answer before SendFileSync,
 * because a notice sent earlier could miss a list not yet stored.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_socket.h"
#include "hub/filesync.h"
#include "hub/hub.h"

namespace dravo::test {
namespace {

namespace hub = dravo::hub;
using nlohmann::json;

// Sync folders cover a path only along whole segments.
TEST(FileSyncTest, FolderCoversWholeSegmentsOnly) {
  // A shared prefix is not enough: "/docs2/a.txt" begins with "/docs", but the next character is
  // not a slash. "/" and "" both cover everything, and letter case counts.
  struct Case {
    const char* folder;
    const char* path;
    bool covers;
  } cases[] = {
      {"/docs", "/docs", true},        {"/docs", "/docs/a.txt", true}, {"/docs/", "/docs/a/b", true},
      {"/docs", "/docs2/a.txt", false}, {"/docs", "/doc", false},      {"/docs", "/other/docs", false},
      {"/", "/anything", true},         {"", "/anything", true},       {"/Docs", "/docs/a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub::SyncFolderCovers(c.folder, c.path), c.covers) << c.folder << " " << c.path;
}

// A drive's entry matches "myfile" folders of that drive, a library's entry "library" folders of
// that library; the frame carries the entry and the matching folder.
TEST(FileSyncTest, ScopeAndFrame) {
  hub::Synclist mine{"myfile", "C:/sync", 4, "home", "f1", "/docs", "docs", 0, ""};
  hub::Synclist lib{"library", "D:/team", 0, "", "f2", "/", "", 7, "team"};
  EXPECT_TRUE(hub::SyncEntryMatches(mine, hub::SyncScope::Drive(4), "/docs/a"));
  EXPECT_FALSE(hub::SyncEntryMatches(mine, hub::SyncScope::Drive(5), "/docs/a"));
  // Uses the drive's own number, 4, as a library id: equal numbers must not match across the two
  // kinds.
  EXPECT_FALSE(hub::SyncEntryMatches(mine, hub::SyncScope::Library(4), "/docs/a"));
  EXPECT_TRUE(hub::SyncEntryMatches(lib, hub::SyncScope::Library(7), "/x"));
  EXPECT_FALSE(hub::SyncEntryMatches(lib, hub::SyncScope::Drive(7), "/x"));

  hub::FileSyncEntry e{"file", "id9", "a.txt", "abc", 12, "/docs/a.txt", "/docs/b.txt", std::nullopt};
  json f = json::parse(hub::FileSyncFrame(hub::kFileSyncRename, e, mine, hub::SyncScope::Drive(4)));
  // The time changes from run to run, so it is held only to a lower bound, then erased to let the
  // rest be compared whole.
  EXPECT_GT(f.at("addtime").get<int64_t>(), 1600000000);
  f.erase("addtime");
  EXPECT_EQ(f, json::parse(R"({"type":"filesync","message":"rename","data":{"type":"file","file_id":"id9",
    "name":"a.txt","content_hash":"abc","size":12,"path":"/docs/a.txt","localpath":"C:/sync",
    "syncfolderid":"f1","folderpath":"/docs","newpath":"/docs/b.txt"}})"));
  // The same entry still carries "/docs/b.txt" as its new path, yet the delete frame must leave
  // that key out.
  f = json::parse(hub::FileSyncFrame(hub::kFileSyncDelete, e, lib, hub::SyncScope::Library(7)));
  EXPECT_EQ(f.at("data").at("libid"), 7);
  EXPECT_FALSE(f.at("data").contains("newpath"));
}

// A notice reaches exactly the acting user's connections whose sync folders match, once per
// matching folder.
TEST(FileSyncTest, SendReachesMatchingConnectionsOnly) {
  TestHub own;
  hub::ClientManager& hub = own.hub;
  hub.SetUserLookup([](const std::string&, hub::HubUser& u, std::string&) { return true; });
  hub.Start();
  auto docs = Connect(hub, "1", "d1");
  auto docs2 = Connect(hub, "1", "d2");
  auto other = Connect(hub, "2", "d3");
  // The list travels as JSON text inside the JSON frame, hence the two dumps.
  auto register_folders = [](FakeConn& c, const json& list) {
    c.wire->Send(json{{"type", "synclist"}, {"synclist", list.dump()}}.dump());
  };
  const json docs_folder = {{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f1"}, {"folderpath", "/docs"},
                            {"localpath", "/home/a/docs"}};
  // The folder is listed twice on purpose: the hub keeps both entries, so this one connection is
  // due two notices.
  register_folders(docs, json::array({docs_folder, docs_folder}));
  register_folders(docs2, json::array({{{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f2"},
                                        {"folderpath", "/docs2"}}}));
  register_folders(other, json::array({docs_folder}));
  // Skips "online" notices up to the acknowledgement, so that the later Quiet checks do not trip
  // over them. It also gives up after 200 ms without a frame.
  auto drain = [](FakeConn& c) {
    while (auto f = c.wire->Next(200ms))
      if (f->at("type") == "synclistret") break;
  };
  drain(docs), drain(docs2), drain(other);

  hub::FileSyncEntry e{"file", "id9", "a.txt", "h", 3, "/docs/a.txt", "", std::nullopt};
  // The result counts frames, not connections: two entries of one connection make 2. The second
  // connection syncs "/docs2", and the third belongs to user 2.
  EXPECT_EQ(hub::SendFileSync(hub, "1", hub::SyncScope::Drive(4), hub::kFileSyncDownload, e), 2u);
  for (int i = 0; i < 2; ++i) {
    auto f = docs.wire->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->at("message"), "download");
    EXPECT_EQ(f->at("data").at("localpath"), "/home/a/docs");
  }
  EXPECT_TRUE(docs.wire->Quiet());
  EXPECT_TRUE(docs2.wire->Quiet());
  EXPECT_TRUE(other.wire->Quiet());
}

// A connection whose sync folders were acknowledged receives the notices of the next change, even
// when the hub was still busy with an earlier registration as the folders arrived.
TEST(FileSyncTest, AcknowledgedFoldersGetTheNextNotice) {
  TestHub own;
  hub::ClientManager& hub = own.hub;
  // Destroyed before the hub, being declared after it: if an ASSERT returns early, the abandoned
  // promise still ends the wait in the lookup.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hub.SetUserLookup([released](const std::string& id, hub::HubUser&, std::string&) {
    if (id == "slow") released.wait();
    return true;
  });
  hub.Start();
  // Attached directly, since Connect would wait for a registration that the held lookup keeps from
  // finishing.
  auto slow = std::make_shared<FakeWire>();
  ASSERT_TRUE(hub.Attach("slow", "d0", std::make_unique<FakeSocket>(slow)));
  auto wire = std::make_shared<FakeWire>();
  ASSERT_TRUE(hub.Attach("1", "d1", std::make_unique<FakeSocket>(wire)));
  wire->Send(json{{"type", "synclist"},
                  {"synclist", json::array({{{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f1"},
                                             {"folderpath", "/docs"}}})
                                   .dump()}}
                 .dump());
  // Released from another thread because this one is about to block in Next; 300 ms falls well
  // within its 3000 ms limit.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    release.set_value();
  });
  auto ack = wire->Next();
  // Joined ahead of the ASSERTs: returning with a joinable thread would terminate the program.
  later.join();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->at("type"), "synclistret");
  hub::FileSyncEntry e{"file", "id9", "a.txt", "h", 3, "/docs/a.txt", "", std::nullopt};
  // A count of 0 here would mean the folders were acknowledged before the connection could be
  // reached by a notice.
  EXPECT_EQ(hub::SendFileSync(hub, "1", hub::SyncScope::Drive(4), hub::kFileSyncDownload, e), 1u);
}

}  // namespace
}  // namespace dravo::test
