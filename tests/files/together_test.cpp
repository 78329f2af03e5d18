// Requests at the same moment on the same names and folders, on both engines: the server holds
// every request that reaches a unit of work of the tree until all clients of the round are there
// (DRAVO_GATE_AT), then lets them go together. After each round the tree keeps its invariants:
// at most one entry per name in a folder, no folder below itself, rows and disk agree, the used
// figure is the sum of the rows; every success is still there after a restart. Long jobs (an
// unzip) write their rows in batches that leave the database to others between them.
#include <gtest/gtest.h>
#include <zip.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/together_fixture.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using namespace together;  // NOLINT(google-build-using-namespace)

class TogetherTest : public TogetherFixture {
 protected:
  // An archive `name` in the top folder (with its row) of `files` files of `each` random bytes,
  // spread over four folders d0..d3 (four more entries when extracted).
  void AddZip(const std::string& id, const std::string& name, int files, size_t each, unsigned seed) {
    const fs::path path = root_ / name;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    std::vector<std::string> contents(static_cast<size_t>(files));  // read by zip_close
    for (int i = 0; i < files; ++i) {
      auto& c = contents[static_cast<size_t>(i)];
      c = Bytes(each, seed + static_cast<unsigned>(i));
      const std::string entry = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
      ASSERT_GE(zip_file_add(za, entry.c_str(), zip_source_buffer(za, c.data(), c.size(), 0), 0), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size,file_extension) "
        "values (1,1," + Quoted(id) + ",'root'," + Quoted(name) + ",'file'," + Quoted("/" + name) + ",1,1," +
        std::to_string(fs::file_size(path)) + ",'zip')");
  }
};

// Eight "new folder" and then eight "new file" requests of one name at once make one entry:
// the folder requests all succeed with the one folder's id, the file requests but one are refused.
TEST_P(TogetherTest, SameNameCreatesMakeOneEntry) {
  constexpr int kClients = 8;
  Gate(kClients);
  std::set<std::string> made;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = "new folder " + std::to_string(round);
    auto replies = Together(kClients, [&](int) {
      return Post("/api/file/create", {{"type", "folder"}, {"name", folder}, {"driveid", "1"}, {"p_file_id", "root"}});
    });
    std::set<std::string> ids;
    int added = 0;
    for (const auto& r : replies) {
      EXPECT_EQ(r["status"], 1) << r;
      ids.insert(r.value("fileid", ""));
      added += r["msg"] == "添加成功";
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(added, 1);
    made.insert(ids.begin(), ids.end());

    const std::string file = "new file " + std::to_string(round) + ".md";
    replies = Together(kClients, [&](int) {
      return Post("/api/file/addnewfile", {{"name", file}, {"p_file_id", "root"}, {"driveid", "1"}});
    });
    int ok = 0;
    for (const auto& r : replies) {
      if (r["status"] == 1) {
        ++ok;
      } else {
        EXPECT_EQ(r["msg"], "文件已存在") << r;
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(Sql("select count(*) from dravo_files where name=" + Quoted(file)), "1");
    CheckTree();
  }
  CheckAfterRestart(made);
}

// Five uploads of one name completed at once: one is the entry, the others are refused and
// leave nothing behind; the entry's bytes are its own.
TEST_P(TogetherTest, SameNameCompletionsKeepOneFile) {
  constexpr int kClients = 5;
  Gate(kClients);
  std::set<std::string> made;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "up" + std::to_string(round) + ".bin";
    std::vector<std::string> contents;
    std::vector<json> bodies;
    for (int i = 0; i < kClients; ++i) {
      contents.push_back(Bytes(4096 + static_cast<size_t>(i), static_cast<unsigned>(round * 10 + i)));
      bodies.push_back(Staged(name, contents.back()));
    }
    auto replies = Together(kClients, [&](int i) { return Post("/api/file/complateuploadv2", bodies[static_cast<size_t>(i)]); });
    int ok = -1;
    for (int i = 0; i < kClients; ++i) {
      if (replies[static_cast<size_t>(i)]["status"] == 1) {
        EXPECT_EQ(ok, -1) << "two completions of " << name << " succeeded";
        ok = i;
        made.insert(replies[static_cast<size_t>(i)]["fileid"].get<std::string>());
      }
    }
    ASSERT_NE(ok, -1);
    EXPECT_EQ(ReadFile(root_ / name), contents[static_cast<size_t>(ok)]);
    EXPECT_EQ(Sql("select content_hash from dravo_files where name=" + Quoted(name)),
              utils::Sha1s(contents[static_cast<size_t>(ok)]));
    CheckTree();
  }
  CheckAfterRestart(made);
}

// Two folders moved into each other at once: one move goes through, the other is refused and
// changes nothing; no folder ends below itself.
TEST_P(TogetherTest, MovesIntoEachOtherLeaveNoLoop) {
  Gate(2);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    AddFolder(a, a);
    AddFolder(b, b);
    auto replies = Together(2, [&](int i) {
      return Post("/api/file/filesmoveto",
                  {{"file_ids", {i == 0 ? a : b}}, {"to_file_id", i == 0 ? b : a}, {"driveid", "1"}});
    });
    const int ok = (replies[0]["status"] == 1) + (replies[1]["status"] == 1);
    EXPECT_EQ(ok, 1) << replies[0] << replies[1];
    for (const auto& r : replies) {
      if (r["status"] != 1) {
        EXPECT_EQ(r["msg"], "移入文件夹错误") << r;
      }
    }
    CheckTree();
  }
  CheckAfterRestart({});
}

// Two files renamed to one new name at once: one rename goes through, the other answers the
// name taken and keeps its name, row and bytes.
TEST_P(TogetherTest, RenamesToOneNameKeepBothFiles) {
  Gate(2);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string x = "x" + std::to_string(round) + ".bin", y = "y" + std::to_string(round) + ".bin";
    AddFile("fx" + std::to_string(round), x, 10);
    AddFile("fy" + std::to_string(round), y, 20);
    const std::string to = "z" + std::to_string(round) + ".bin";
    auto replies = Together(2, [&](int i) {
      return Post("/api/file/rename",
                  {{"name", to}, {"driveid", "1"}, {"fileid", (i == 0 ? "fx" : "fy") + std::to_string(round)}});
    });
    const int ok = (replies[0]["status"] == 1) + (replies[1]["status"] == 1);
    EXPECT_EQ(ok, 1) << replies[0] << replies[1];
    for (const auto& r : replies) {
      if (r["status"] != 1) {
        EXPECT_EQ(r["msg"], "已存在该名称") << r;
      }
    }
    CheckTree();
  }
  CheckAfterRestart({"fx0", "fy0", "fx1", "fy1", "fx2", "fy2"});
}

// A 10 MiB drive holding 6 MiB, five uploads of 3 MiB completed at once: one fits and is taken,
// the others are refused with nothing left behind, and the used figure is the rows' sum.
TEST_P(TogetherTest, CompletionsPastTheQuotaTakeOnlyWhatFits) {
  constexpr int kClients = 5;
  constexpr long long kMiB = 1 << 20;
  Sql("update dravo_drive set capacity=" + std::to_string(10 * kMiB) + ",addition=0 where id=1");
  Gate(kClients);
  std::set<std::string> made;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sql("delete from dravo_files where drive_id=1");
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    AddFile("big" + std::to_string(round), "big.bin", 6 * kMiB);
    std::vector<json> bodies;
    for (int i = 0; i < kClients; ++i)
      bodies.push_back(Staged("q" + std::to_string(i) + ".bin", Bytes(3 * kMiB, static_cast<unsigned>(round * 10 + i))));
    auto replies = Together(kClients, [&](int i) { return Post("/api/file/complateuploadv2", bodies[static_cast<size_t>(i)]); });
    int ok = 0;
    for (const auto& r : replies) {
      if (r["status"] == 1) {
        ++ok;
        made = {r["fileid"].get<std::string>()};
      } else {
        EXPECT_EQ(r["msg"], "存储空间容量不足") << r;
      }
    }
    EXPECT_EQ(ok, 1);
    CheckTree();
  }
  CheckAfterRestart(made);
}

// A large unzip writes its rows in batches (8 entries each here), each its own transaction: Bob's
// new folders, each released with one batch of the job, all succeed, and the extracted tree is
// whole, on disk and in rows.
TEST_P(TogetherTest, BatchedUnzipLeavesRoomForOthers) {
  constexpr int kFiles = 36;     // and four folders: 40 entries, five batches
  constexpr int kBatches = 5;
  const std::string bob = AddBob();
  Gate(2, "unit", {"DRAVO_ROW_BATCH=8"});
  AddZip("z1", "big.zip", kFiles, 1000, 7);
  auto r = Post("/api/file/jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["msg"], "添加解压任务成功") << r;
  for (int i = 0; i < kBatches; ++i) {
    auto made = server_->Post("/api/file/create",
                              {{"type", "folder"}, {"name", "bob " + std::to_string(i)}, {"driveid", "2"},
                               {"p_file_id", "root"}},
                              {{"Authorization", "Bearer " + bob}})
                    .Json();
    EXPECT_EQ(made["msg"], "添加成功") << made;
  }
  WaitJobsDone();
  EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=1 and substr(path,1,9)='/big_zip/'"),
            std::to_string(kFiles + 4));
  EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=2 and type='folder'"), std::to_string(kBatches));
  CheckTree();
  CheckAfterRestart({});
}

// Three unzips released together, each having seen room for its archive, on a drive with room
// for one of them: one archive is extracted whole; the others are refused at a batch (4 entries
// here) that would leave no room for their rest, and take back what they had extracted, so each
// folder holds its archive whole or nothing. At most the room is used; the used figure is the
// rows' sum.
TEST_P(TogetherTest, UnzipsPastTheQuotaTakeOnlyWhatFits) {
  constexpr int kFiles = 12, kEntries = kFiles + 4;
  constexpr size_t kEach = 4096;
  constexpr long long kUnpacked = kFiles * static_cast<long long>(kEach);
  Gate(3, "unzip", {"DRAVO_ROW_BATCH=4"});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EmptyDrive(1LL << 30);
    for (int i = 0; i < 3; ++i)
      AddZip("z" + std::to_string(i), "a" + std::to_string(i) + ".zip", kFiles, kEach,
             static_cast<unsigned>(round * 100 + i * 20));
    const long long archives = std::stoll(Sql("select used from dravo_drive where id=1"));
    const long long capacity = archives + kUnpacked + kUnpacked / 2;
    Sql("update dravo_drive set capacity=" + std::to_string(capacity) + " where id=1");
    for (int i = 0; i < 3; ++i) {
      auto r = Post("/api/file/jieyafiles",
                    {{"fileids", {"z" + std::to_string(i)}}, {"pfileid", "root"}, {"driveid", "1"}});
      ASSERT_EQ(r["msg"], "添加解压任务成功") << r;
    }
    WaitJobsDone();
    int whole = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string folder = "/a" + std::to_string(i) + "_zip";
      const std::string there = Sql("select count(*) from dravo_files where drive_id=1 and substr(path,1," +
                                    std::to_string(folder.size() + 1) + ")=" + Quoted(folder + "/"));
      EXPECT_TRUE(there == std::to_string(kEntries) || there == "0") << folder << " holds " << there << " entries";
      whole += there == std::to_string(kEntries);
    }
    EXPECT_EQ(whole, 1);
    EXPECT_LE(std::stoll(Sql("select used from dravo_drive where id=1")), capacity);
    CheckTree();
  }
  CheckAfterRestart({});
}

// A 100 KiB drive holding 60 KiB, five files saved at once from the text editor to 30 KiB each:
// one save fits and is taken, the others are refused and leave their files as they were.
TEST_P(TogetherTest, EditorSavesPastTheQuotaTakeOnlyWhatFits) {
  constexpr int kClients = 5;
  constexpr long long kKiB = 1024;
  Gate(kClients);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EmptyDrive(100 * kKiB);
    AddFile("big" + std::to_string(round), "big.bin", 60 * kKiB);
    for (int i = 0; i < kClients; ++i) AddFile("e" + std::to_string(i), "e" + std::to_string(i) + ".txt", 10);
    auto replies = Together(kClients, [&](int i) {
      return Post("/api/file/saveeditor", {{"content", std::string(30 * kKiB, static_cast<char>('a' + i))},
                                           {"fileid", "e" + std::to_string(i)}, {"driveid", "1"}});
    });
    int ok = 0;
    for (const auto& r : replies) {
      if (r["status"] == 1) {
        ++ok;
      } else {
        EXPECT_EQ(r["msg"], "存储空间容量不足") << r;
      }
    }
    EXPECT_EQ(ok, 1);
    CheckTree();
  }
  CheckAfterRestart({});
}

// The same drive, five WebDAV PUTs of 30 KiB to new names released together: one is stored
// (201), the others answer 507 and leave no file and no row.
TEST_P(TogetherTest, DavPutsPastTheQuotaTakeOnlyWhatFits) {
  constexpr int kClients = 5;
  constexpr long long kKiB = 1024;
  Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values "
      "(1,'dav',1,1,'root','','davpass',1000)");
  Gate(kClients);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EmptyDrive(100 * kKiB);
    AddFile("big" + std::to_string(round), "big.bin", 60 * kKiB);
    std::vector<int> status(kClients);
    Together(kClients, [&](int i) {
      status[static_cast<size_t>(i)] =
          Dav("PUT", "/webdav/p" + std::to_string(i) + ".bin",
              Bytes(static_cast<size_t>(30 * kKiB), static_cast<unsigned>(round * 10 + i))).status;
      return json();
    });
    int stored = 0;
    for (int st : status) {
      if (st == 201) {
        ++stored;
      } else {
        EXPECT_EQ(st, 507);
      }
    }
    EXPECT_EQ(stored, 1);
    CheckTree();
  }
  CheckAfterRestart({});
}

// An upload completed while its folder is renamed (even rounds) or moved into another folder (odd
// rounds): the rename or move goes through, and the file lands in the folder where it is now, or
// is refused with nothing left; the folder's old place is never made again.
TEST_P(TogetherTest, CompletionsBesideARenameOrMoveOfTheirFolder) {
  Gate(2);
  int consistent = 0;
  std::set<std::string> made;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddFolder("ct" + r, "ct" + r);
    AddFolder("cg" + r, "cg" + r);
    const json body = Staged("late.txt", Bytes(2048, static_cast<unsigned>(round)), "ct" + r);
    auto replies = Together(2, [&](int i) {
      if (i == 0) return Post("/api/file/complateuploadv2", body);
      if (round % 2 == 0) return Post("/api/file/rename", {{"name", "cn" + r}, {"driveid", "1"}, {"fileid", "ct" + r}});
      return Post("/api/file/filesmoveto", {{"file_ids", {"ct" + r}}, {"to_file_id", "cg" + r}, {"driveid", "1"}});
    });
    EXPECT_EQ(replies[1]["status"], 1) << replies[1];
    if (replies[0]["status"] == 1) {
      const std::string id = replies[0]["fileid"].get<std::string>();
      made.insert(id);
      EXPECT_EQ(Sql("select path from dravo_files where file_id=" + Quoted(id)),
                round % 2 == 0 ? "/cn" + r + "/late.txt" : "/cg" + r + "/ct" + r + "/late.txt");
    }
    EXPECT_FALSE(fs::exists(root_ / ("ct" + r))) << "the folder's old place is there again";
    CheckRound(consistent);
  }
  Tally("completion beside rename/move", kDiskRounds, consistent);
  CheckAfterRestart(made);
}

// Three uploads completed while their folder goes to the trash: each lands before the folder goes
// (and goes with it) or is refused. Then the trash is emptied beside three new folders: nothing
// is left of the folder, in rows or on disk.
TEST_P(TogetherTest, CompletionsBesideATrashAndPurgeOfTheirFolder) {
  constexpr int kUploads = 3;
  Gate(kUploads + 1);
  int consistent = 0;
  for (int round = 0; round < kDiskRounds / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddFolder("tp" + r, "tp" + r);
    std::vector<json> bodies;
    for (int i = 0; i < kUploads; ++i)
      bodies.push_back(Staged("u" + std::to_string(i) + ".bin", Bytes(1024, static_cast<unsigned>(round * 10 + i)),
                              "tp" + r));
    auto replies = Together(kUploads + 1, [&](int i) {
      if (i == kUploads) return Post("/api/file/delete", {{"fileids", {"tp" + r}}, {"driveid", "1"}});
      return Post("/api/file/complateuploadv2", bodies[static_cast<size_t>(i)]);
    });
    EXPECT_EQ(replies[kUploads]["status"], 1) << replies[kUploads];
    replies = Together(kUploads + 1, [&](int i) {
      if (i == kUploads) return Post("/api/file/truedelete", {{"fileids", {"tp" + r}}, {"driveid", "1"}});
      return Post("/api/file/create", {{"type", "folder"}, {"name", "n" + r + "-" + std::to_string(i)},
                                       {"driveid", "1"}, {"p_file_id", "root"}});
    });
    EXPECT_EQ(replies[kUploads]["status"], 1) << replies[kUploads];
    EXPECT_EQ(Sql("select count(*) from dravo_files where path like " + Quoted("%/tp" + r + "%")), "0");
    CheckRound(consistent);
  }
  Tally("completion beside trash and purge", kDiskRounds / 2, consistent);
  CheckAfterRestart({});
}

// A trashed folder (with a file) purged and restored at once: exactly one of the two goes
// through, the other is refused, and the disk follows the winner.
TEST_P(TogetherTest, PurgeBesideRestoreHasOneWinner) {
  Gate(2);
  int consistent = 0;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddFolder("pr" + r, "pr" + r);
    AddFolder("px" + r, "px" + r);
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size,file_extension) "
        "values (1,1,'pf" + r + "','pr" + r + "','in.bin','file','/pr" + r + "/in.bin',2,1,5,'bin')");
    std::ofstream(root_ / ("pr" + r) / "in.bin", std::ios::binary) << "12345";
    auto trashed = Together(2, [&](int i) {
      return Post("/api/file/delete", {{"fileids", {(i == 0 ? "pr" : "px") + r}}, {"driveid", "1"}});
    });
    ASSERT_EQ(trashed[0]["status"], 1) << trashed[0];
    auto replies = Together(2, [&](int i) {
      if (i == 0) return Post("/api/file/truedelete", {{"fileids", {"pr" + r}}, {"driveid", "1"}});
      return Post("/api/file/restore",
                  {{"file_ids", {"pr" + r}}, {"driveid", "1"}, {"p_file_id", "trash"}, {"to_file_id", "root"}});
    });
    const int won = (replies[0]["status"] == 1) + (replies[1]["status"] == 1);
    EXPECT_EQ(won, 1) << replies[0] << replies[1];
    const bool restored = replies[1]["status"] == 1;
    EXPECT_EQ(Sql("select count(*) from dravo_files where file_id in ('pr" + r + "','pf" + r + "')"),
              restored ? "2" : "0");
    CheckRound(consistent);
  }
  Tally("purge beside restore", kDiskRounds, consistent);
  CheckAfterRestart({});
}

// A 100 KiB drive holding a 30 KiB file, five instant uploads of its content at once: two fit
// and are taken, the others are refused and leave no copy behind.
TEST_P(TogetherTest, InstantUploadsPastTheQuotaLeaveNoCopy) {
  constexpr int kClients = 5;
  constexpr long long kKiB = 1024;
  Gate(kClients);
  int consistent = 0;
  const std::string content(static_cast<size_t>(30 * kKiB), 'x');
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EmptyDrive(100 * kKiB);
    AddFile("src" + std::to_string(round), "src.bin", 30 * kKiB);
    Sql("update dravo_files set content_hash=" + Quoted(utils::Sha1s(content)) + " where drive_id=1");
    auto replies = Together(kClients, [&](int i) {
      return Post("/api/file/create", {{"type", "file"}, {"name", "i" + std::to_string(i) + ".bin"},
                                       {"filehash", utils::Sha1s(content)}, {"filesize", std::to_string(content.size())},
                                       {"p_file_id", "root"}, {"driveid", "1"}});
    });
    int ok = 0;
    for (const auto& r : replies) {
      if (r["msg"] == "秒传成功") {
        ++ok;
      } else {
        EXPECT_EQ(r["msg"], "存储空间容量不足") << r;
      }
    }
    EXPECT_EQ(ok, 2);
    CheckRound(consistent);
  }
  Tally("instant uploads past the quota", kDiskRounds, consistent);
  CheckAfterRestart({});
}

// Four WebDAV PUTs of the administrator and four of Bob, on two drives, released together: every
// one is stored (no unit of one drive fails for the other's).
TEST_P(TogetherTest, DavPutsOfTwoUsersAllGoThrough) {
  constexpr int kEach = 4;
  AddBob();
  EmptyDrive(1LL << 30);
  Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values "
      "(1,'admin',1,1,'root','','davpass',1000),(2,'bob',2,2,'root','','davpass',1000)");
  Gate(2 * kEach);
  int consistent = 0;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> status(2 * kEach);
    Together(2 * kEach, [&](int i) {
      status[static_cast<size_t>(i)] =
          Dav("PUT", "/webdav/r" + std::to_string(round) + "-" + std::to_string(i) + ".bin",
              Bytes(4096, static_cast<unsigned>(round * 100 + i)), i < kEach ? "admin" : "bob")
              .status;
      return json();
    });
    for (int st : status) EXPECT_EQ(st, 201);
    CheckRound(consistent);
  }
  Tally("WebDAV PUTs of two users", kDiskRounds, consistent);
  CheckAfterRestart({});
}

// A folder shared by Bob saved into a folder of the administrator while that folder is renamed:
// the saved entries lie in the folder where it is now, on disk and in rows; its old place is
// never made again.
TEST_P(TogetherTest, SaveFromAShareBesideARenameOfTheTarget) {
  AddBob();
  EmptyDrive(1LL << 30);
  const fs::path bob = server_->home() / "files/2";
  fs::create_directories(bob / "shared");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(2,2,'b1','root','shared','folder','/shared',1,1)");
  for (int i = 0; i < 3; ++i) {
    const std::string n = "s" + std::to_string(i) + ".txt";
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size,file_extension) "
        "values (2,2,'b2" + std::to_string(i) + "','b1'," + Quoted(n) + ",'file','/shared/" + n + "',2,1,3,'txt')");
    std::ofstream(bob / "shared" / n, std::ios::binary) << "abc";
  }
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id,useuser,userid,usegroup,groupid) values "
      "(2,2,'b1','sh1',1,'1',0,'')");
  Gate(2);
  int consistent = 0;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddFolder("tg" + r, "tg" + r);
    auto replies = Together(2, [&](int i) {
      if (i == 1) return Post("/api/file/rename", {{"name", "tn" + r}, {"driveid", "1"}, {"fileid", "tg" + r}});
      return Post("/api/file/zhuancun", {{"file_ids", {"b1"}}, {"driveid", "1"}, {"p_file_id", "x"},
                                         {"to_file_id", "tg" + r}, {"shareid", ""}});
    });
    EXPECT_EQ(replies[1]["status"], 1) << replies[1];
    if (replies[0]["status"] == 1) {
      EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=1 and path like " + Quoted("/tn" + r + "/shared%")),
                "4");
    }
    EXPECT_FALSE(fs::exists(root_ / ("tg" + r))) << "the folder's old place is there again";
    CheckRound(consistent);
  }
  Tally("save from a share beside a rename", kDiskRounds, consistent);
  CheckAfterRestart({});
}

// A server killed (kill -9) while it makes a folder, by the JSON route and by MKCOL, before and
// after the commit of its row: after the next start the row and the folder are there together, or
// neither is.
TEST_P(TogetherTest, KillsDuringCreatesLeaveRowAndFolderTogether) {
  Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values "
      "(1,'dav',1,1,'root','','davpass',1000)");
  struct Kill {
    const char* point;
    bool row;  // the row committed before the kill
  };
  const Kill kills[] = {{"journal.recorded", false}, {"journal.committed", true}};
  int round = 0, consistent = 0;
  for (const auto& k : kills) {
    for (const bool dav : {false, true}) {
      const std::string name = "k" + std::to_string(round++);
      SCOPED_TRACE(std::string(k.point) + (dav ? " MKCOL " : " create ") + name);
      server_->SetEnv({std::string("DRAVO_CRASH_AT=") + k.point + ":1"});
      server_->Restart();
      try {
        if (dav) {
          Dav("MKCOL", "/webdav/" + name, "");
        } else {
          Post("/api/file/create", {{"type", "folder"}, {"name", name}, {"driveid", "1"}, {"p_file_id", "root"}});
        }
      } catch (const std::exception&) {
        // The connection died with the server.
      }
      ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL));
      server_->SetEnv({});
      server_->Restart();
      EXPECT_EQ(Sql("select count(*) from dravo_files where name=" + Quoted(name)), k.row ? "1" : "0");
      EXPECT_EQ(fs::is_directory(root_ / name), k.row);
      EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0");
      CheckRound(consistent);
    }
  }
  Tally("kill -9 during creates", round, consistent);
}

INSTANTIATE_TEST_SUITE_P(Engines, TogetherTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
