// The tree rules and the safe-path helpers without a server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "files/tree/tree.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"

namespace dravo::files::tree {
namespace {

namespace fs = std::filesystem;

// Rename replaces exactly the path element of the entry's depth.
TEST(TreeRules, RenamedPath) {
  // Depth counts from 1 at the element after the leading slash, so depth 2 of "/a/b/c/d.txt" is
  // "b" and what follows it is kept.
  struct Case {
    std::string path;
    int64_t deep;
    std::string name, want;
  } cases[] = {
      {"/a/b/c.txt", 3, "d.txt", "/a/b/d.txt"},
      {"/a/b", 2, "x", "/a/x"},
      {"/a/b/c/d.txt", 2, "x", "/a/x/c/d.txt"},
      {"/b/b/b", 2, "x", "/b/x/b"},
      {"/top", 1, "new", "/new"},
  };
  // In "/b/b/b" all elements are alike and only the second changes, which a search for the old
  // name would get wrong.
  for (const auto& c : cases) EXPECT_EQ(RenamedPath(c.path, c.deep, c.name), c.want) << c.path;
  EXPECT_EQ(ReplacePrefix("/a/b/c", "/a/b", "/trash/b"), "/trash/b/c");
  EXPECT_EQ(ReplacePrefix("/x/a/b", "/a/b", "/y"), "/x/y");  // the first occurrence, wherever it is
}

// The timestamp rename keeps the part before the first "." and the stored extension.
TEST(TreeRules, StampedName) {
  // The stored extension wins over the one in the name: "Photo.JPG" with "jpg" ends in ".jpg". A
  // file without an extension still gets the dot, and a folder's name is kept whole, dots
  // included.
  struct Case {
    std::string name, type, ext, want;
  } cases[] = {
      {"report.pdf", "file", "pdf", "report_S.pdf"},
      {"archive.tar.gz", "file", "gz", "archive_S.gz"},
      {"Photo.JPG", "file", "jpg", "Photo_S.jpg"},
      {"README", "file", "", "README_S."},
      {"docs", "folder", "", "docs_S"},
      {"v1.2", "folder", "", "v1.2_S"},
  };
  for (const auto& c : cases) {
    models::Files f;
    f.name = c.name;
    f.type = c.type;
    f.file_extension = c.ext;
    EXPECT_EQ(StampedName(f, "S"), c.want) << c.name;
  }
  // The time is built with mktime from local fields, so the expected stamp holds in whatever time
  // zone the test runs.
  std::time_t t = 0;
  std::tm tm{};
  // Years count from 1900 and months from 0, so month 1 is the "02" in the stamp.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  // Lets mktime decide whether daylight saving applies; a fixed value could shift the hour.
  tm.tm_isdst = -1;
  t = std::mktime(&tm);
  EXPECT_EQ(Stamp(t), "20260203_040506");
}

TEST(TreeRules, NamesAndOrder) {
  // Both kinds of slash are refused. Of the names made of dots only "." and ".." are, since "..."
  // is an ordinary name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(AcceptableName(bad)) << bad;
  for (const char* good : {"a", "...", ".hidden", "报告.txt", "trash"}) EXPECT_TRUE(AcceptableName(good)) << good;
  EXPECT_EQ(ExtensionOf("a.TXT"), "txt");
  EXPECT_EQ(ExtensionOf("a.tar.gz"), "gz");
  EXPECT_EQ(ExtensionOf("README"), "");

  // The sort column and direction come from the request and go into the SQL text, so only known
  // words may pass. An unknown column, or a direction such as "ASC", drops the whole choice for
  // "updatetime desc", while the folders-first and id parts still apply.
  struct Case {
    Order o;
    bool folders_first, id_last;
    std::string want;
  } cases[] = {
      {{"name", "ascend", {}}, true, true, " order by type desc,name asc,id desc"},
      {{"size", "descend", {}}, false, false, " order by size desc"},
      {{"name", "ASC", {}}, true, false, " order by type desc,updatetime desc"},
      {{"id", "ascend", {}}, false, true, " order by updatetime desc,id desc"},
      {{"name desc, (select 1)", "ascend", {}}, false, false, " order by updatetime desc"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrderClause(c.o, c.folders_first, c.id_last), c.want) << c.o.by;
}

// Store deletes go in consecutive groups of at most 500 keys, none empty.
TEST(TreeRules, Batches) {
  struct Case {
    size_t keys;
    std::vector<size_t> groups;
  } cases[] = {{0, {}}, {1, {1}}, {500, {500}}, {501, {500, 1}}, {1200, {500, 500, 200}}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.keys; ++i) keys.push_back("k" + std::to_string(i));
    std::vector<size_t> got;
    // The groups joined again must equal the input, which shows that no key is lost, repeated or
    // moved: 1200 keys arrive as 500, 500 and 200.
    std::vector<std::string> seen;
    InBatches(keys, 500, [&](const std::vector<std::string>& g) {
      got.push_back(g.size());
      seen.insert(seen.end(), g.begin(), g.end());
    });
    EXPECT_EQ(got, c.groups) << c.keys;
    EXPECT_EQ(seen, keys);
  }
}

// One tree with two links: "in/out" leads to a separate temporary folder, "in/rel" to its
// neighbour "sub". The first must be refused and the second followed, so a ban on all links would
// fail these tests too.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "in/sub");
    test::WriteFile(root_.path() / "in/sub/f.txt", "inside");
    test::WriteFile(outside_.path() / "secret.txt", "outside");
    fs::create_symlink(outside_.path(), root_.path() / "in/out");
    fs::create_symlink("sub", root_.path() / "in/rel");
  }
  test::TempDir root_, outside_{"dravo-outside"};
};

// Relative paths are cleaned; "..", NUL and links that lead outside are refused.
TEST_F(BeneathTest, ResolveAndOpen) {
  using dravo::utils::CleanRelative;
  // An empty result is a valid answer, the root itself, and differs from the refusals below, which
  // hold no value.
  EXPECT_EQ(CleanRelative("/a//b/./c/"), "a/b/c");
  EXPECT_EQ(CleanRelative(""), "");
  EXPECT_FALSE(CleanRelative("a/../../b"));
  // The length is given because a plain literal would end at the NUL and test only "a".
  EXPECT_FALSE(CleanRelative(std::string("a\0b", 3)));

  const fs::path root = root_.path();
  EXPECT_EQ(dravo::utils::ResolveBeneath(root, "/in/sub/f.txt"), root / "in/sub/f.txt");
  // The answer keeps the link's own name and isn't rewritten to "in/sub".
  EXPECT_EQ(dravo::utils::ResolveBeneath(root, "in/rel/f.txt"), root / "in/rel/f.txt");
  // The missing tail is accepted, so a path can be resolved before its file is created.
  EXPECT_EQ(dravo::utils::ResolveBeneath(root, "in/new/not-yet.txt"), root / "in/new/not-yet.txt");
  EXPECT_FALSE(dravo::utils::ResolveBeneath(root, "in/out/secret.txt"));
  EXPECT_FALSE(dravo::utils::ResolveBeneath(root, "../x"));

  int fd = dravo::utils::OpenBeneath(root, "in/rel/f.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The secret file does exist, so the failure comes from the escape; errno tells it from a
  // missing file and has to be read before another call changes it.
  EXPECT_EQ(dravo::utils::OpenBeneath(root, "in/out/secret.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(dravo::utils::OpenBeneath(root, "in/../../x", O_RDONLY), -1);
}

// An empty root holds nothing: neither the working folder nor the file system's root stands in
// for it, whatever the relative path.
TEST_F(BeneathTest, EmptyRootHoldsNothing) {
  // Joining an empty path with an absolute one gives the absolute path, so this existing file
  // would open if the empty root weren't refused first.
  const std::string inside = (root_.path() / "in/sub/f.txt").string();
  for (const std::string& rel : {std::string("in/sub/f.txt"), std::string(), std::string("."), inside}) {
    EXPECT_FALSE(dravo::utils::ResolveBeneath("", rel)) << rel;
    EXPECT_EQ(dravo::utils::OpenBeneath("", rel, O_RDONLY), -1) << rel;
  }
}

// Served files open beneath a root held between requests: escapes stay refused as by OpenBeneath,
// and a root replaced by another folder is served from the new one once it is opened again.
TEST_F(BeneathTest, ServedRootHeldAndRenewed) {
  // The root is "in" itself here, so "../in/sub/f.txt" would end at a file inside it and is still
  // refused for climbing out on the way.
  const fs::path root = root_.path() / "in";
  auto read = [&](const std::string& rel) -> std::string {
    utils::UniqueFd fd(dravo::utils::OpenServedBeneath(root, rel, O_RDONLY));
    if (!fd) return "refused";
    char buf[64];
    // A failed read gives an empty string, kept apart from "refused", which means the open failed.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(read("sub/f.txt"), "inside");
  EXPECT_EQ(read("rel/f.txt"), "inside");
  EXPECT_EQ(read("out/secret.txt"), "refused");
  EXPECT_EQ(read("../in/sub/f.txt"), "refused");
  EXPECT_EQ(dravo::utils::OpenServedBeneath("", "in/sub/f.txt", O_RDONLY), -1);

  // A descriptor held on the old folder follows it to its new name, so the old text may still be
  // served for a while after this.
  fs::rename(root, root_.path() / "moved");
  fs::create_directories(root / "sub");
  test::WriteFile(root / "sub/f.txt", "replaced");
  // Polls until the new root is picked up, for at most 20 seconds. If time runs out, the check
  // after the loop reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read("sub/f.txt") != "replaced" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read("sub/f.txt"), "replaced");
  EXPECT_EQ(read("out/secret.txt"), "refused");
}

// Renames, folders and removals stay beneath the root; a removal unlinks links, never their targets.
TEST_F(BeneathTest, RenameMkdirRemove) {
  const fs::path root = root_.path();
  // These helpers return a value that is true on failure, so EXPECT_FALSE stands for success
  // throughout this test.
  EXPECT_FALSE(dravo::utils::RenameBeneath(root, "in/sub/f.txt", "in/g.txt"));
  EXPECT_TRUE(fs::exists(root / "in/g.txt"));
  // The link is tried as destination and as source, then a destination above the root. Each must
  // leave g.txt in place, as the later steps use it.
  EXPECT_TRUE(dravo::utils::RenameBeneath(root, "in/g.txt", "in/out/stolen.txt"));
  EXPECT_TRUE(dravo::utils::RenameBeneath(root, "in/out/secret.txt", "in/taken.txt"));
  EXPECT_TRUE(dravo::utils::RenameBeneath(root, "in/g.txt", "../g.txt"));
  EXPECT_FALSE(fs::exists(outside_.path() / "stolen.txt"));
  test::WriteFile(root / "in/h.txt", "other");
  // A plain rename would silently replace h.txt; here both files must keep their own content.
  EXPECT_TRUE(dravo::utils::RenameBeneath(root, "in/g.txt", "in/h.txt"));  // never replaces what is there
  EXPECT_EQ(test::ReadFile(root / "in/g.txt"), "inside");
  EXPECT_EQ(test::ReadFile(root / "in/h.txt"), "other");

  EXPECT_FALSE(dravo::utils::MkdirBeneath(root, "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(dravo::utils::MkdirBeneath(root, "in/out/made"));
  EXPECT_FALSE(fs::exists(outside_.path() / "made"));

  // A path that passes through the link is refused, whereas removing "in", which contains the
  // link, succeeds.
  EXPECT_TRUE(dravo::utils::RemoveAllBeneath(root, "in/out/secret.txt"));
  EXPECT_FALSE(dravo::utils::RemoveAllBeneath(root, "in"));
  EXPECT_FALSE(fs::exists(root / "in"));
  EXPECT_EQ(test::ReadFile(outside_.path() / "secret.txt"), "outside");
  // Removing what isn't there counts as done, so a removal can be repeated without an error.
  EXPECT_FALSE(dravo::utils::RemoveAllBeneath(root, "never/was"));
}

}  // namespace
}  // namespace dravo::files::tree
