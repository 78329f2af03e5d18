#include <gtest/gtest.h>

#include "drive/s3/client.h"
#include "peers.h"
#include "support/support.h"

namespace dravo::drive::s3 {
namespace {

using test::objstore::Moto;

class S3Moto : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    moto_ = Moto::Get(why);
    if (!moto_) GTEST_SKIP() << why;
    client_ = std::make_unique<S3Client>(S3Config{moto_->endpoint(), "us-east-1", "testing", "testing", true, true});
    bucket_ = "b" + std::to_string(counter_++) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : bucket_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    StoreRequest req;
    req.method = "PUT";
    req.url = "http://" + moto_->endpoint() + "/" + bucket_;
    ASSERT_EQ(Perform(req).status, 200);
  }

  // A plain request without any signature, the way a browser follows a link.
  static StoreResponse Plain(const std::string& method, const std::string& url, Body body = Body::None()) {
    StoreRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    return Perform(req);
  }

  Moto* moto_ = nullptr;
  std::unique_ptr<S3Client> client_;
  std::string bucket_;
  test::TempDir dir_;
  static inline int counter_ = 0;
};

// Put streams a file up, get streams it down whole or as a range, and the presigned link serves it.
TEST_F(S3Moto, PutGetRangeAndPresignedGet) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  test::WriteFile(dir_.path() / "src.bin", content);
  const std::string key = "dir/报告 a+b.txt";
  std::string etag = client_->PutObject(bucket_, key, Body::FromFile((dir_.path() / "src.bin").string()),
                                        {{"Content-Type", "text/plain"}});
  EXPECT_FALSE(etag.empty());

  auto whole = client_->GetObject(bucket_, key, (dir_.path() / "whole").string());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(test::ReadFile(dir_.path() / "whole"), content);

  auto part = client_->GetObject(bucket_, key, (dir_.path() / "part").string(), ByteRange{10, 19});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(test::ReadFile(dir_.path() / "part"), content.substr(10, 10));

  auto resp = Plain("GET", client_->PresignGetObject(bucket_, key, 900));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, content);

  try {
    client_->GetObject(bucket_, "missing.txt", (dir_.path() / "none").string());
    FAIL() << "a missing object must fail";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
}

// The upload protocol: create, parts PUT by plain HTTP to presigned addresses, complete with the ETags.
TEST_F(S3Moto, MultipartWithPresignedPartsCompletes) {
  const std::string key = "2026/5/9/abcdefghij_视频 1.bin";
  auto up = client_->CreateMultipartUpload(bucket_, key);
  ASSERT_FALSE(up.upload_id.empty());
  std::string part1(5 * 1024 * 1024, 'x'), part2 = "tail of the file";
  std::vector<CompletedPart> parts;
  int n = 1;
  for (const auto* body : {&part1, &part2}) {
    auto resp = Plain("PUT", client_->PresignUploadPart(up, n, 3600), Body::FromText(*body));
    ASSERT_EQ(resp.status, 200) << resp.body;
    parts.push_back({n++, resp.headers["ETag"]});
  }
  client_->CompleteMultipartUpload(up, parts);
  client_->GetObject(bucket_, key, (dir_.path() / "out").string());
  EXPECT_EQ(test::ReadFile(dir_.path() / "out"), part1 + part2);

  // A wrong ETag is refused by the store, so the completion can be sent again corrected.
  auto up2 = client_->CreateMultipartUpload(bucket_, "other");
  auto r = Plain("PUT", client_->PresignUploadPart(up2, 1, 3600), Body::FromText("x"));
  ASSERT_EQ(r.status, 200);
  EXPECT_THROW(client_->CompleteMultipartUpload(up2, {{1, "\"0123456789abcdef0123456789abcdef\""}}), StoreError);
  client_->CompleteMultipartUpload(up2, {{1, r.headers["ETag"]}});
}

// Abort removes an upload: its parts can no longer be completed.
TEST_F(S3Moto, AbortedUploadCannotComplete) {
  auto up = client_->CreateMultipartUpload(bucket_, "k");
  std::string etag = client_->UploadPart(up, 1, Body::FromText("data"));
  client_->AbortMultipartUpload(up);
  EXPECT_THROW(client_->CompleteMultipartUpload(up, {{1, etag}}), StoreError);
}

// Batch delete removes every named key, odd names included, and leaves the others.
TEST_F(S3Moto, BatchDeleteRemovesNamedKeys) {
  std::vector<std::string> keys = {"a b.txt", "中文/名字.png", "x&y<z>.txt", "keep.txt"};
  for (const auto& k : keys) client_->PutObject(bucket_, k, Body::FromText("v"));
  auto failures = client_->DeleteObjects(bucket_, {keys[0], keys[1], keys[2], "never-existed"});
  EXPECT_TRUE(failures.empty());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Plain("GET", client_->PresignGetObject(bucket_, keys[i], 60)).status, 404) << keys[i];
  EXPECT_EQ(Plain("GET", client_->PresignGetObject(bucket_, "keep.txt", 60)).status, 200);
  EXPECT_THROW(client_->DeleteObjects(bucket_, std::vector<std::string>(1001, "k")), std::invalid_argument);
}

}  // namespace
}  // namespace dravo::drive::s3
