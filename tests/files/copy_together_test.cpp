// The subtree copy unit (saving from a share, WebDAV COPY) with clients released together, on both
// engines: a save beside the sharer's trash and purge of what it saves, a COPY beside a move of
// its target folder, copies past the quota. Every copy is whole where its target folder is when
// it is made, or refused with nothing of it left (no rows, no bytes, nothing in the staging
// place); after each round the rows and disk of both drives agree and their used figures are the
// sums of their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/together_fixture.h"

namespace dravo::test {
namespace {

using namespace together;  // NOLINT(google-build-using-namespace)

class CopyTogetherTest : public TogetherFixture {
 protected:
  void SetUp() override {
    TogetherFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bob_token_ = AddBob();
    bob_root_ = server_->home() / "files/2";
    fs::create_directories(bob_root_);
    Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values "
        "(1,'admin',1,1,'root','','davpass',1000)");
  }

  // An entry of user `drive` (1 or 2, each user's drive has his id) at `path` below `parent`, with
  // its content on disk: a folder, or a file of `size` random bytes (from `seed`).
  void AddEntry(int drive, const std::string& id, const std::string& parent, const std::string& path,
                long long size = -1, unsigned seed = 0) {
    const bool folder = size < 0;
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string deep = std::to_string(std::count(path.begin(), path.end(), '/'));
    const std::string d = std::to_string(drive);
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size,file_extension) "
        "values (" +
        d + "," + d + "," + Quoted(id) + "," + Quoted(parent) + "," + Quoted(name) + "," +
        (folder ? "'folder'" : "'file'") + "," + Quoted(path) + "," + deep + ",1," + std::to_string(folder ? 0 : size) +
        "," + (folder ? "''" : "'bin'") + ")");
    const fs::path on_disk = (drive == 1 ? root_ : bob_root_) / path.substr(1);
    if (folder) {
      fs::create_directories(on_disk);
    } else {
      std::ofstream(on_disk, std::ios::binary) << Bytes(static_cast<size_t>(size), seed);
    }
  }

  // A folder `name` of Bob's with `files` files of `each` bytes, shared with the administrator;
  // Bob's used figure the sum of his rows.
  void AddSharedFolder(const std::string& id, const std::string& name, int files, long long each, unsigned seed) {
    AddEntry(2, id, "root", "/" + name);
    for (int i = 0; i < files; ++i)
      AddEntry(2, id + "-" + std::to_string(i), id, "/" + name + "/f" + std::to_string(i) + ".bin", each,
               seed + static_cast<unsigned>(i));
    Sql("insert into dravo_share (uid,drive_id,file_id,share_id,useuser,userid,usegroup,groupid) values (2,2," +
        Quoted(id) + "," + Quoted("s" + id) + ",1,'1',0,'')");
    SumUsed(2);
  }

  void SumUsed(int drive) {
    const std::string d = std::to_string(drive);
    Sql("update dravo_drive set used=(select coalesce(sum(size),0) from dravo_files where drive_id=" + d +
        ") where id=" + d);
  }

  json Save(const std::string& id, const std::string& into) const {
    return Post("/api/file/zhuancun",
                {{"file_ids", {id}}, {"driveid", "1"}, {"p_file_id", "x"}, {"to_file_id", into}, {"shareid", ""}});
  }
  json AsBob(const std::string& route, const json& body) const {
    return server_->Post(route, body, {{"Authorization", "Bearer " + bob_token_}}).Json();
  }
  int Copy(const std::string& from, const std::string& to) const {
    return Dav("COPY", "/webdav/" + from, "", "admin", {{"Destination", server_->base() + "/webdav/" + to}}).status;
  }

  // Rows of drive 1 at `path` or below it.
  int RowsAt(const std::string& path) const {
    return std::stoi(Sql("select count(*) from dravo_files where drive_id=1 and (path=" + Quoted(path) +
                         " or substr(path,1," + std::to_string(path.size() + 1) + ")=" + Quoted(path + "/") + ")"));
  }

  // Both drives' invariants, and no copy's scratch content left behind.
  void CheckBoth(int& consistent) const {
    CheckRound(consistent, [&] {
      CheckTree(2, bob_root_);
      const fs::path staging = server_->home() / "files/.staging";
      if (fs::exists(staging)) {
        for (const auto& e : fs::directory_iterator(staging))
          ADD_FAILURE() << e.path() << " is left in the staging place";
      }
    });
  }

  std::string bob_token_;
  fs::path bob_root_;
};

// Bob's shared folder of 30 files saved by the administrator while Bob trashes it and then
// empties it from the trash. The save is released with an administrator's "new folder" (whose
// answer tells that the save is on its way), Bob's trash up to 5 ms later (a quarter of a
// millisecond more in each round) with another, his purge with a third: the trash and purge go
// through; the save is whole (the folder and its 30 files with their bytes) or refused with
// nothing of it left.
TEST_P(CopyTogetherTest, SaveFromAShareBesideTheSharersPurge) {
  constexpr int kFiles = 30;
  constexpr long long kEach = 64 * 1024;
  EmptyDrive(1LL << 30);
  Gate(2);
  int consistent = 0, saved = 0;
  std::set<std::string> made;
  auto folder = [&](const std::string& name) {
    auto r = Post("/api/file/create", {{"type", "folder"}, {"name", name}, {"driveid", "1"}, {"p_file_id", "root"}});
    EXPECT_EQ(r["status"], 1) << r;
  };
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddSharedFolder("bs" + r, "sh" + r, kFiles, kEach, static_cast<unsigned>(round * 100));
    json save, trash, purge;
    std::thread saver([&] { save = Save("bs" + r, "root"); });
    folder("na" + r);  // released with the save
    std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
    Together(2, [&](int i) {
      if (i == 0) {
        trash = AsBob("/api/file/delete", {{"fileids", {"bs" + r}}, {"driveid", "2"}});
      } else {
        folder("nb" + r);
      }
      return json();
    });
    Together(2, [&](int i) {
      if (i == 0) {
        purge = AsBob("/api/file/truedelete", {{"fileids", {"bs" + r}}, {"driveid", "2"}});
      } else {
        folder("nc" + r);
      }
      return json();
    });
    saver.join();
    EXPECT_EQ(trash["status"], 1) << trash;
    EXPECT_EQ(purge["status"], 1) << purge;
    EXPECT_EQ(Sql("select count(*) from dravo_files where drive_id=2"), "0");
    if (save["status"] == 1) {
      ++saved;
      EXPECT_EQ(RowsAt("/sh" + r), kFiles + 1) << "the save is not whole";
      for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(ReadFile(root_ / ("sh" + r) / ("f" + std::to_string(i) + ".bin")),
                  Bytes(kEach, static_cast<unsigned>(round * 100 + i)))
            << "f" << i << ".bin";
      }
      made.insert(Sql("select file_id from dravo_files where drive_id=1 and path=" + Quoted("/sh" + r)));
    } else {
      EXPECT_EQ(save["msg"], "文件错误1") << save;
      EXPECT_EQ(RowsAt("/sh" + r), 0);
      EXPECT_FALSE(fs::exists(root_ / ("sh" + r)));
    }
    CheckBoth(consistent);
  }
  std::printf("[ tally    ] saves made whole: %d, refused: %d\n", saved, kDiskRounds - saved);
  Tally("save from a share beside the sharer's purge", kDiskRounds, consistent);
  CheckAfterRestart(made);
}

// A folder copied by WebDAV into a folder that is moved into another at the same moment: the move
// goes through; the copy lands whole in the target folder where it is now (or is refused as a
// conflict with nothing left); the target's old place is never made again.
TEST_P(CopyTogetherTest, DavCopyBesideAMoveOfTheTarget) {
  EmptyDrive(1LL << 30);
  Gate(2);
  int consistent = 0, copied = 0;
  std::set<std::string> made;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    AddEntry(1, "cs" + r, "root", "/cs" + r);
    AddEntry(1, "cs" + r + "-d", "cs" + r, "/cs" + r + "/inner");
    for (int i = 0; i < 4; ++i)
      AddEntry(1, "cs" + r + "-" + std::to_string(i), i < 2 ? "cs" + r : "cs" + r + "-d",
               (i < 2 ? "/cs" + r : "/cs" + r + "/inner") + "/f" + std::to_string(i) + ".bin", 4096,
               static_cast<unsigned>(round * 10 + i));
    AddEntry(1, "ct" + r, "root", "/ct" + r);
    AddEntry(1, "cm" + r, "root", "/cm" + r);
    SumUsed(1);
    std::vector<json> moved(1);
    int status = 0;
    Together(2, [&](int i) {
      if (i == 0) {
        status = Copy("cs" + r, "ct" + r + "/cs" + r);
      } else {
        moved[0] =
            Post("/api/file/filesmoveto", {{"file_ids", {"ct" + r}}, {"to_file_id", "cm" + r}, {"driveid", "1"}});
      }
      return json();
    });
    EXPECT_EQ(moved[0]["status"], 1) << moved[0];
    const std::string now = "/cm" + r + "/ct" + r + "/cs" + r;
    if (status == 201) {
      ++copied;
      EXPECT_EQ(RowsAt(now), 6) << "the copy is not whole where its target is now";
      EXPECT_EQ(ReadFile(root_ / now.substr(1) / "inner" / "f3.bin"),
                Bytes(4096, static_cast<unsigned>(round * 10 + 3)));
      made.insert(Sql("select file_id from dravo_files where drive_id=1 and path=" + Quoted(now)));
    } else {
      EXPECT_EQ(status, 409);
      EXPECT_EQ(RowsAt(now), 0);
    }
    EXPECT_FALSE(fs::exists(root_ / ("ct" + r))) << "the target's old place is there again";
    EXPECT_EQ(RowsAt("/ct" + r), 0);
    CheckBoth(consistent);
  }
  std::printf("[ tally    ] copies made: %d, refused: %d\n", copied, kDiskRounds - copied);
  Tally("WebDAV COPY beside a move of the target", kDiskRounds, consistent);
  CheckAfterRestart(made);
}

// A drive with room for two more copies of 30 KiB, six released together: three WebDAV COPYs of
// a folder of the administrator and three saves of a folder Bob shares. Two are made whole; the
// others are refused for the room (507, "存储空间容量不足") and leave nothing; the used figure never
// passes the capacity.
TEST_P(CopyTogetherTest, CopiesPastTheQuotaTakeOnlyWhatFits) {
  constexpr int kClients = 6;
  constexpr long long kKiB = 1024;
  constexpr long long kCapacity = 140 * kKiB;  // 70 KiB held, room for two copies
  Gate(kClients);
  int consistent = 0;
  for (int round = 0; round < kDiskRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    EmptyDrive(kCapacity);
    Sql("delete from dravo_files where drive_id=2");
    Sql("delete from dravo_share");
    for (const auto& e : fs::directory_iterator(bob_root_)) fs::remove_all(e.path());
    AddEntry(1, "big" + r, "root", "/big.bin", 40 * kKiB, 1);
    AddEntry(1, "q" + r, "root", "/q");
    for (int i = 0; i < 3; ++i)
      AddEntry(1, "q" + r + "-" + std::to_string(i), "q" + r, "/q/f" + std::to_string(i) + ".bin", 10 * kKiB,
               static_cast<unsigned>(round * 10 + i));
    for (int i = 3; i < kClients; ++i) AddEntry(1, "t" + r + "-" + std::to_string(i), "root", "/t" + std::to_string(i));
    SumUsed(1);
    AddSharedFolder("bq" + r, "bq", 3, 10 * kKiB, static_cast<unsigned>(round * 10 + 5));
    std::vector<int> dav(kClients);
    auto replies = Together(kClients, [&](int i) {
      if (i < 3) {
        dav[static_cast<size_t>(i)] = Copy("q", "c" + std::to_string(i));
        return json();
      }
      return Save("bq" + r, "t" + r + "-" + std::to_string(i));
    });
    int ok = 0;
    for (int i = 0; i < kClients; ++i) {
      const std::string at = i < 3 ? "/c" + std::to_string(i) : "/t" + std::to_string(i) + "/bq";
      bool made = false;
      if (i < 3) {
        made = dav[static_cast<size_t>(i)] == 201;
        if (!made) {
          EXPECT_EQ(dav[static_cast<size_t>(i)], 507) << at;
        }
      } else {
        made = replies[static_cast<size_t>(i)]["status"] == 1;
        if (!made) {
          EXPECT_EQ(replies[static_cast<size_t>(i)]["msg"], "存储空间容量不足") << replies[static_cast<size_t>(i)];
        }
      }
      ok += made;
      EXPECT_EQ(RowsAt(at), made ? 4 : 0) << at;
      EXPECT_EQ(fs::exists(root_ / at.substr(1)), made) << at;
    }
    EXPECT_EQ(ok, 2);
    EXPECT_LE(std::stoll(Sql("select used from dravo_drive where id=1")), kCapacity);
    CheckBoth(consistent);
  }
  Tally("copies past the quota", kDiskRounds, consistent);
  CheckAfterRestart({});
}

INSTANTIATE_TEST_SUITE_P(Engines, CopyTogetherTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
