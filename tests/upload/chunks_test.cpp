#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "support/support.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::files::upload {
namespace {

namespace fs = std::filesystem;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const UploadError& e) {
    return e.what();
  }
  return "no refusal";
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Cuts `content` into chunks of the given sizes (the last takes the rest).
std::vector<std::string> Cut(const std::string& content, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < content.size(); at += size) out.push_back(content.substr(at, size));
  if (out.empty()) out.push_back("");
  return out;
}

std::int64_t Send(const std::string& dir, int index, const std::string& body,
                  std::optional<std::int64_t> expected = std::nullopt) {
  std::istringstream in(body);
  return SaveChunk(in, dir, std::to_string(index), kChunkLimit, expected);
}

std::vector<std::string> Names(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = StagingDir(tmp_.str(), DriveOwner("7", "3"), "root", "HASH", "namehash");
    EnsureStagingDir(dir_);
    fs::create_directories(drive_.path() / "7");
  }
  std::string Final(const std::string& name) const { return (drive_.path() / "7" / name).string(); }

  test::TempDir tmp_{"dravo-tmp"};
  test::TempDir drive_{"dravo-drive"};
  std::string dir_;
};

// An upload interrupted after some chunks resumes from the chunk list: the list shows what was
// received (assembled chunks included), a gap keeps the completion from merging, and the merged
// file is right byte for byte and appears only when the completion moves it into place.
TEST_F(Staging, InterruptedUploadResumesFromTheChunkList) {
  const std::string content = Bytes(10 * 1000 + 123, 1);
  const auto chunks = Cut(content, 1000);  // 11 chunks, the last 123 bytes
  for (int i : {0, 1, 3, 4, 10}) Send(dir_, i, chunks[i]);
  // The connection breaks while chunk 2 is sent: fewer bytes than announced, nothing kept.
  EXPECT_EQ(Message([&] { Send(dir_, 2, chunks[2].substr(0, 400), 1000); }), "文件错误");
  EXPECT_EQ(ListChunks(dir_), Names({"0", "1", "10", "3", "4"}));
  EXPECT_EQ(Message([&] { MergeChunks(dir_, content.size(), "", Final("a.bin")); }), "分片不完整");
  EXPECT_FALSE(fs::exists(Final("a.bin")));

  // The client resumes: it starts again, reads the list and sends the others, one of them twice.
  for (int i : {2, 5, 6, 7, 8, 9, 5}) Send(dir_, i, chunks[i]);
  EXPECT_EQ(ListChunks(dir_), Names({"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  auto merged = MergeChunks(dir_, content.size(), utils::Sha1s(content), Final("a.bin"));
  EXPECT_EQ(merged.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(merged.sha1, utils::Sha1s(content));
  EXPECT_EQ(test::ReadFile(Final("a.bin")), content);
  RemoveStaging(dir_);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(Message([&] { MergeChunks(dir_, content.size(), "", Final("b.bin")); }), "文件夹不存在");
}

// Chunks arriving in parallel and in any order, some sent twice, assemble into the file.
TEST_F(Staging, ParallelChunksAssemble) {
  const std::string content = Bytes(64 * 4096 + 17, 2);
  const auto chunks = Cut(content, 4096);
  std::vector<int> order(chunks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  order.insert(order.end(), order.begin(), order.begin() + 10);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < order.size();) Send(dir_, order[k], chunks[order[k]]);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(ListChunks(dir_).size(), chunks.size());
  MergeChunks(dir_, content.size(), utils::Sha1s(content), Final("p.bin"));
  EXPECT_EQ(test::ReadFile(Final("p.bin")), content);
}

// Clients whose chunks are not all of one size still get their file: chunks that went into slots
// before the sizes disagreed drop out of the chunk list, and the client sends them again, as it
// does after any interrupted upload.
TEST_F(Staging, IrregularChunkSizesAssembleAfterResending) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"a middle chunk larger than the first", {4096, 4096, 9000, 4096, 4096, 100}},
      {"a middle chunk shorter than the first", {4096, 4096, 1000, 4096, 4096, 4096}},
      {"growing chunks", {1000, 2000, 3000, 4000, 5000, 6000, 7000}},
      {"a first chunk shorter than the rest", {10, 4096, 4096, 4096}},
  };
  const std::vector<std::string> orders = {"in order", "reversed", "parallel"};
  unsigned seed = 10;
  for (const auto& c : cases) {
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(c.what) + ", " + order);
      const std::string dir = StagingDir(tmp_.str(), DriveOwner("7", "3"), "root", "H" + std::to_string(seed), "n");
      EnsureStagingDir(dir);
      std::vector<std::string> chunks;
      std::string content;
      for (size_t n : c.sizes) {
        chunks.push_back(Bytes(n, ++seed));
        content += chunks.back();
      }
      std::vector<int> todo(chunks.size());
      for (size_t i = 0; i < todo.size(); ++i) todo[i] = static_cast<int>(i);
      if (order == "reversed") std::reverse(todo.begin(), todo.end());
      int rounds = 0;
      while (!todo.empty() && rounds++ < 4) {
        if (order == "parallel") {
          std::atomic<size_t> next{0};
          std::vector<std::thread> workers;
          for (int t = 0; t < 3; ++t)
            workers.emplace_back([&] {
              for (size_t k; (k = next++) < todo.size();) {
                try {
                  Send(dir, todo[k], chunks[todo[k]]);
                } catch (const UploadError&) {
                  // refused while the slots ended: sent again in the next round
                }
              }
            });
          for (auto& w : workers) w.join();
        } else {
          for (int i : todo) Send(dir, i, chunks[i]);
        }
        auto listed = ListChunks(dir);
        todo.clear();
        for (size_t i = 0; i < chunks.size(); ++i)
          if (std::find(listed.begin(), listed.end(), std::to_string(i)) == listed.end()) todo.push_back(static_cast<int>(i));
      }
      ASSERT_TRUE(todo.empty());
      const std::string dest = Final("irregular-" + std::to_string(seed));
      MergeChunks(dir, content.size(), utils::Sha1s(content), dest);
      EXPECT_EQ(test::ReadFile(dest), content);
    }
  }
}

// A process killed while a chunk was being written leaves bytes in the assembly that the
// manifest does not name; they never reach the file: the chunk is not listed, is sent again and
// lands over them, and the completion cuts the file at the recorded length.
TEST_F(Staging, BytesOfAKilledWriteNeverReachTheFile) {
  const std::string content = Bytes(4 * 1000, 7);
  const auto chunks = Cut(content, 1000);
  Send(dir_, 0, chunks[0]);
  Send(dir_, 1, chunks[1]);
  {
    std::ofstream junk(dir_ + "/.assembly", std::ios::binary | std::ios::app);
    junk << std::string(3000, 'J');  // chunk 2 and past the end of the file, then the process died
  }
  EXPECT_EQ(ListChunks(dir_), Names({"0", "1"}));
  Send(dir_, 3, chunks[3]);
  Send(dir_, 2, chunks[2]);
  MergeChunks(dir_, content.size(), utils::Sha1s(content), Final("k.bin"));
  EXPECT_EQ(test::ReadFile(Final("k.bin")), content);
}

// Above 50 MiB the content hash is sampled: the completion computes it the same way, from the
// bytes kept aside while the chunks were written, whatever order and sizes they came in, and from
// the assembly itself in a staging folder made without them.
TEST_F(Staging, LargeFileHashIsTheSampledOne) {
  const std::string content = Bytes(52428800 + 5242880 + 99, 4);
  const std::string src = (tmp_.path() / "whole").string();
  test::WriteFile(src, content);
  const std::string want = dravo::utils::GetSha1(src);
  ASSERT_NE(want, utils::Sha1s(content));
  struct Case {
    const char* what;
    size_t chunk;
    const char* order;
    bool older_folder = false;
    // Chunk 0 goes first with other bytes and is sent again with the right ones at the end, after
    // the state of the first block was kept.
    bool resend_first = false;
  } cases[] = {
      {"blocks in order", 5242880, "in order"},
      {"odd sizes: samples split between chunks", 1000003, "in order"},
      {"waiting chunks assembled later", 4194304, "reversed"},
      {"parallel into slots", 3000000, "parallel"},
      {"a folder made without kept bytes", 4194304, "parallel", true},
      {"first block rewritten after its state was kept", 4194304, "in order", false, true},
      {"small first chunk rewritten", 1000003, "parallel", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = StagingDir(tmp_.str(), DriveOwner("7", "3"), "root", "L" + std::to_string(n), "n");
    EnsureStagingDir(dir);
    if (c.older_folder) fs::remove(dir + "/.samples");
    const auto chunks = Cut(content, c.chunk);
    std::vector<int> order(chunks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    if (std::string(c.order) == "reversed") std::reverse(order.begin(), order.end());
    if (c.resend_first) {
      Send(dir, 0, Bytes(chunks[0].size(), 9));
      std::erase(order, 0);
    }
    if (std::string(c.order) == "parallel") {
      std::shuffle(order.begin(), order.end(), std::mt19937(5));
      std::atomic<size_t> next{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
          for (size_t k; (k = next++) < order.size();) Send(dir, order[k], chunks[order[k]]);
        });
      for (auto& w : workers) w.join();
    } else {
      for (int i : order) Send(dir, i, chunks[i]);
    }
    if (c.resend_first) {
      ASSERT_TRUE(fs::exists(dir + "/.head"));
      Send(dir, 0, chunks[0]);
    }
    // The kept bytes cover every block but the first and the last.
    if (!c.older_folder) { EXPECT_GE(fs::file_size(dir + "/.samples"), (content.size() / 5242880) * 6); }
    const std::string dest = Final("big" + std::to_string(n++) + ".bin");
    auto merged = MergeChunks(dir, content.size(), want, dest);
    EXPECT_EQ(merged.sha1, want);
    EXPECT_EQ(fs::file_size(dest), content.size());
    EXPECT_EQ(test::ReadFile(dest), content);
  }
}

// Once the first block of a large upload is assembled its hash state is kept: the completion
// reads neither that block nor any but the last (here shown by a first block changed behind the
// upload's back, which the hash no longer sees), so its time does not grow with the file.
TEST_F(Staging, CompletionTakesTheFirstBlockFromItsKeptState) {
  const std::string content = Bytes(52428800 + 4194304 + 7, 6);
  const std::string src = (tmp_.path() / "whole").string();
  test::WriteFile(src, content);
  const std::string want = dravo::utils::GetSha1(src);
  EnsureStagingDir(dir_);
  const auto chunks = Cut(content, 4194304);
  Send(dir_, 0, chunks[0]);
  EXPECT_FALSE(fs::exists(dir_ + "/.head"));  // the block is not whole yet
  for (size_t i = 1; i < chunks.size(); ++i) Send(dir_, static_cast<int>(i), chunks[i]);
  ASSERT_TRUE(fs::exists(dir_ + "/.head"));
  {
    std::fstream f(dir_ + "/.assembly", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.write("changed", 7);
  }
  EXPECT_EQ(MergeChunks(dir_, content.size(), want, Final("h.bin")).sha1, want);
}

// The completion refuses what it cannot vouch for. After a mismatch of size or hash the staging
// folder stays, and chunks sent again mend it; an existing file is never replaced and the upload
// stays.
TEST_F(Staging, CompletionRefusals) {
  const std::string content = Bytes(2500, 5);
  auto fill = [&] {
    EnsureStagingDir(dir_);
    const auto chunks = Cut(content, 1000);
    for (size_t i = 0; i < chunks.size(); ++i) Send(dir_, static_cast<int>(i), chunks[i]);
  };
  struct Case {
    const char* what;
    std::int64_t size;
    std::string hash;
    const char* want;
    bool staging_stays;
  } cases[] = {
      {"size", 2501, "", "文件大小不一致", true},
      {"hash", 2500, utils::Sha1s("other"), "文件校验失败", true},
  };
  for (const auto& c : cases) {
    fill();
    EXPECT_EQ(Message([&] { MergeChunks(dir_, c.size, c.hash, Final("x.bin")); }), c.want) << c.what;
    EXPECT_EQ(fs::exists(dir_), c.staging_stays) << c.what;
    EXPECT_FALSE(fs::exists(Final("x.bin"))) << c.what;
  }
  // A wrong chunk sent again with the right bytes mends the upload.
  Send(dir_, 1, std::string(1000, 'w'));
  EXPECT_EQ(Message([&] { MergeChunks(dir_, 2500, utils::Sha1s(content), Final("x.bin")); }), "文件校验失败");
  Send(dir_, 1, content.substr(1000, 1000));
  MergeChunks(dir_, 2500, utils::Sha1s(content), Final("x.bin"));
  EXPECT_EQ(test::ReadFile(Final("x.bin")), content);
  RemoveStaging(dir_);

  fill();
  test::WriteFile(Final("taken.bin"), "precious");
  EXPECT_EQ(Message([&] { MergeChunks(dir_, 2500, "", Final("taken.bin")); }), "创建文件失败");
  EXPECT_EQ(test::ReadFile(Final("taken.bin")), "precious");
  EXPECT_EQ(ListChunks(dir_), Names({"0", "1", "2"}));
  MergeChunks(dir_, 2500, utils::Sha1s(content), Final("free.bin"));
  EXPECT_EQ(test::ReadFile(Final("free.bin")), content);

  // The row could not be written: the file goes back and the completion can be sent again.
  ASSERT_TRUE(UnmergeChunks(dir_, Final("free.bin")));
  EXPECT_FALSE(fs::exists(Final("free.bin")));
  MergeChunks(dir_, 2500, "", Final("again.bin"));
  EXPECT_EQ(test::ReadFile(Final("again.bin")), content);

  // Replacing, the complete file takes the place of the old one in one rename; a folder is never
  // replaced.
  RemoveStaging(dir_);
  fill();
  fs::create_directories(Final("dir.bin"));
  EXPECT_EQ(Message([&] { MergeChunks(dir_, 2500, "", Final("dir.bin"), true); }), "创建文件失败");
  EXPECT_TRUE(fs::is_directory(Final("dir.bin")));
  MergeChunks(dir_, 2500, utils::Sha1s(content), Final("taken.bin"), true);
  EXPECT_EQ(test::ReadFile(Final("taken.bin")), content);

  // An empty file needs no chunk; a non-empty one does.
  const std::string empty = StagingDir(tmp_.str(), DriveOwner("7", "3"), "root", "E", "n");
  EnsureStagingDir(empty);
  EXPECT_EQ(Message([&] { MergeChunks(empty, 1, "", Final("e.bin")); }), "分片不完整");
  EXPECT_EQ(MergeChunks(empty, 0, "", Final("e.bin")).size, 0);
  EXPECT_EQ(fs::file_size(Final("e.bin")), 0u);
}

// A chunk sent again replaces the copy received before, whether that copy is assembled already,
// waiting for its turn or in its slot, and whatever the sizes of the two copies: the completion
// merges the last copy of every chunk.
TEST_F(Staging, ResentChunkReplacesTheFirstCopy) {
  const std::string content = Bytes(4 * 1000 + 50, 8);
  const auto right = Cut(content, 1000);  // 0..3 of 1000 bytes, 4 of 50
  struct Step {
    int index;
    int wrong_size;  // -1: the right bytes
  };
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> chunks;
    std::vector<Step> steps;
  } cases[] = {
      {"a longer wrong first chunk, then the right one, then the next",
       content.substr(0, 50 + 1000), {content.substr(0, 50), content.substr(50, 1000)}, {{0, 80}, {0, -1}, {1, -1}}},
      {"a wrong copy of the same size, after the chunks behind it", content, right,
       {{0, 1000}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {0, -1}}},
      {"a middle chunk of another size, after the chunks behind it", content, right,
       {{0, -1}, {1, 700}, {2, -1}, {3, -1}, {4, -1}, {1, -1}}},
      {"the first chunk again while later ones sit in their slots", content, right,
       {{0, -1}, {2, -1}, {3, -1}, {0, 900}, {0, -1}, {1, -1}, {4, -1}}},
      {"a waiting chunk sent again", content, right, {{3, 10}, {3, -1}, {4, -1}, {0, -1}, {1, -1}, {2, -1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = StagingDir(tmp_.str(), DriveOwner("7", "3"), "root", "R" + std::to_string(n), "n");
    EnsureStagingDir(dir);
    for (const auto& st : c.steps) {
      const std::string& good = c.chunks[static_cast<size_t>(st.index)];
      Send(dir, st.index, st.wrong_size < 0 ? good : std::string(static_cast<size_t>(st.wrong_size), 'x'));
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < c.chunks.size(); ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(ListChunks(dir), want);
    const std::string dest = Final("resent" + std::to_string(n++));
    MergeChunks(dir, static_cast<std::int64_t>(c.content.size()), utils::Sha1s(c.content), dest);
    EXPECT_EQ(test::ReadFile(dest), c.content);
  }
}

// Once the merged file has left the staging folder (its completion then died before the row was
// written, and the file went with the unfinished completion), the folder holds no chunk: the
// chunk list is empty and the same file uploaded again merges afresh.
TEST_F(Staging, AFolderWhoseAssemblyLeftStartsAfresh) {
  const std::string content = Bytes(2500, 9);
  const auto chunks = Cut(content, 1000);
  for (size_t i = 0; i < chunks.size(); ++i) Send(dir_, static_cast<int>(i), chunks[i]);
  MergeChunks(dir_, 2500, utils::Sha1s(content), Final("lost.bin"));
  fs::remove(Final("lost.bin"));
  EXPECT_EQ(ListChunks(dir_), Names({}));
  EXPECT_EQ(Message([&] { MergeChunks(dir_, 2500, "", Final("lost.bin")); }), "分片不完整");
  for (size_t i = 0; i < chunks.size(); ++i) Send(dir_, static_cast<int>(i), chunks[i]);
  MergeChunks(dir_, 2500, utils::Sha1s(content), Final("lost.bin"));
  EXPECT_EQ(test::ReadFile(Final("lost.bin")), content);
}

// Chunk names and bodies: only plain indices, bodies within the limit and of the announced size;
// a refused chunk leaves nothing behind.
TEST_F(Staging, ChunkRefusals) {
  for (const char* bad : {"01", "-1", "+1", "a", "1/2", "../x", "1\\2", "", " 1", "1234567890"}) {
    std::istringstream in("x");
    EXPECT_EQ(Message([&] { SaveChunk(in, dir_, bad, kChunkLimit); }), "参数错误") << bad;
  }
  std::istringstream big(std::string(1001, 'b'));
  EXPECT_EQ(Message([&] { SaveChunk(big, dir_, "0", 1000); }), "文件错误");
  std::istringstream fits(std::string(1000, 'b'));
  EXPECT_EQ(SaveChunk(fits, dir_, "5", 1000), 1000);
  EXPECT_EQ(Message([&] { Send(dir_, 6, "abc", 4); }), "文件错误");
  EXPECT_EQ(Message([&] { Send(dir_, 0, "abc", 2); }), "文件错误");
  EXPECT_EQ(ListChunks(dir_), Names({"5"}));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 1u);
}

// Staging folders carry their owner, so users and drives never share one, and no element of the
// name can leave the temporary folder.
TEST(StagingName, OwnerAndElements) {
  const std::string a = StagingDir("/t", DriveOwner("7", "3"), "root", "H", "N");
  EXPECT_EQ(a, "/t/u7d3_rootHN");
  EXPECT_NE(a, StagingDir("/t", DriveOwner("8", "3"), "root", "H", "N"));
  EXPECT_NE(a, StagingDir("/t", DriveOwner("7", "4"), "root", "H", "N"));
  EXPECT_EQ(StagingDir("/t", LibraryOwner("7", "5"), "", "H", "N"), "/t/u7l5_HN");
  struct Case {
    std::string owner, parent, hash, namehash;
  } bad[] = {{"u7d3", "a/b", "H", "N"}, {"u7d3", "root", "..\\x", "N"}, {"u7d3", "root", "H", "n/"},
             {"u7d3", "root", "", "N"},  {"7_3", "root", "H", "N"},     {"u7x3", "root", "H", "N"},
             {"u7d", "root", "H", "N"},  {"u7d3", "ro\not", "H", "N"}};
  for (const auto& c : bad)
    EXPECT_EQ(Message([&] { StagingDir("/t", c.owner, c.parent, c.hash, c.namehash); }), "参数错误")
        << c.owner << " " << c.parent << " " << c.hash << " " << c.namehash;
}

// The sweep removes staging folders nobody touched for a day, and nothing else in the folder.
TEST(StagingSweep, RemovesOnlyAbandonedStagingFolders) {
  test::TempDir tmp("dravo-sweep");
  const std::time_t now = std::time(nullptr);
  auto age = [&](const fs::path& p, std::time_t when) {
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::time_t old = now - 86400 - 60;
  struct Entry {
    const char* name;
    bool staging;
    std::time_t dir_time, chunk_time;
    bool removed;
  } entries[] = {
      {"u7d3_rootAB", true, old, old, true},
      {"u8l2_xAB", true, old, old, true},
      {"u7d3_rootCD", true, old, now - 60, false},  // a chunk arrived a minute ago
      {"u7d3_rootEF", true, now, now, false},
      {"transcode-job", false, old, old, false},     // not ours
      {"u7d3", false, old, old, false},             // no "_": not a staging name
  };
  for (const auto& e : entries) {
    const fs::path d = tmp.path() / e.name;
    fs::create_directories(d);
    test::WriteFile(d / "0", "chunk");
    age(d / "0", e.chunk_time);
    age(d, e.dir_time);
  }
  test::WriteFile(tmp.path() / "u9d9_file", "a plain file with a staging-like name");
  age(tmp.path() / "u9d9_file", old);
  EXPECT_EQ(SweepStaging(tmp.str(), std::chrono::seconds(86400), now), 2);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(tmp.path() / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(tmp.path() / "u9d9_file"));
}

}  // namespace
}  // namespace dravo::files::upload
