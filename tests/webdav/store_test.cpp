// WebDAV on an S3 drive (moto), where it differs from the other file systems: reads redirect to
// the object in the bucket, and one object serves every row of the same content.
#include "file_systems.h"

namespace dravo::test::webdav {
namespace {

class StoreDavTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/docs");
    LayFolder("d2", "d1", "/docs/sub");
    LayFile("f1", "d1", "/docs/a b.txt", "alpha");
    LayFile("f2", "d2", "/docs/sub/c.txt", "sea");
    AddAccount(1, 1, 2, "/docs", "docspass", "d1");
  }
  std::string Object(const std::string& path) const {
    auto rows = Rows("select object from dravo_files where status=1 and path=" + Quote(path));
    return rows.empty() ? "" : rows[0]["object"].get<std::string>();
  }
};

// GET answers 302 with a signed link to the object in the bucket, with the row's entity tag.
TEST_P(StoreDavTest, GetRedirectsToTheBucket) {
  auto get = D("GET", "/webdav/a%20b.txt");
  EXPECT_EQ(get.status, 302);
  const std::string location = get.Header("Location");
  EXPECT_EQ(location.rfind("http://" + s3_.endpoint() + "/" + s3_.name() + "/s3root/laid/f1?", 0), 0u) << location;
  EXPECT_FALSE(get.Header("ETag").empty());
  EXPECT_EQ(Fetch("/webdav/a%20b.txt"), "alpha");
}

// The same content is one object: a PUT of bytes the drive holds names their object, a COPY's
// rows name the source's objects, and a DELETE removes the objects no other row names while one
// that another row shares stays.
TEST_P(StoreDavTest, OneObjectPerContent) {
  ASSERT_EQ(D("PUT", "/webdav/same.txt", "alpha").status, 201);
  EXPECT_EQ(Object("/docs/same.txt"), "s3root/laid/f1");
  ASSERT_EQ(D("COPY", "/webdav/sub", "", {{"Destination", Url("sub2")}}).status, 201);
  EXPECT_EQ(Object("/docs/sub2/c.txt"), "s3root/laid/f2");
  ASSERT_EQ(D("PUT", "/webdav/b.txt", "bravo").status, 201);
  ASSERT_EQ(D("COPY", "/webdav/a%20b.txt", "", {{"Destination", Url("b.txt")}}).status, 204);
  EXPECT_EQ(Object("/docs/b.txt"), "s3root/laid/f1");

  ASSERT_EQ(D("PUT", "/webdav/sub/own.bin", "own bytes").status, 201);
  const std::string own = Object("/docs/sub/own.bin");
  EXPECT_EQ(D("DELETE", "/webdav/sub/").status, 204);
  EXPECT_FALSE(There(own));
  EXPECT_TRUE(There("s3root/laid/f2"));  // "/docs/sub2/c.txt" names it
  EXPECT_EQ(D("DELETE", "/webdav/sub2/").status, 204);
  EXPECT_FALSE(There("s3root/laid/f2"));
}

INSTANTIATE_TEST_SUITE_P(webdav, StoreDavTest, ::testing::Values(Fs::S3), FsName);

}  // namespace
}  // namespace dravo::test::webdav
