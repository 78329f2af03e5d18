#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "drive/s3/client.h"

// A small Tencent COS client with the COS request signature (q-sign-algorithm=sha1 ...).
// Calls throw s3::StoreError.
namespace dravo::drive::cos {

using s3::Body;
using s3::ByteRange;
using s3::GetResult;
using s3::HeaderList;
using s3::QueryList;

struct CosConfig {
  // The bucket's own address, e.g. "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com".
  std::string bucket_url;
  std::string secret_id;
  std::string secret_key;
  long timeout_seconds = 0;
};

// The address COS defines for a bucket in a region, over HTTPS.
std::string BucketUrl(const std::string& bucket, const std::string& region);

class CosClient {
 public:
  explicit CosClient(CosConfig cfg);

  std::string PutObject(const std::string& key, const Body& body, const HeaderList& extra = {}) const;
  GetResult GetObject(const std::string& key, const std::string& dest_file,
                      std::optional<ByteRange> range = std::nullopt) const;
  void DeleteObject(const std::string& key) const;

  // A presigned GET valid `expires` seconds; `query` (e.g. "response-content-disposition",
  // "x-cos-traffic-limit") is signed with it.
  std::string PresignGetObject(const std::string& key, long expires, const QueryList& query = {}) const;

  std::string ObjectUrl(const std::string& key) const;

  // The q-sign-* authorisation for a request to "/"+key, valid from `start` to `end`. `headers`
  // are signed as given (names lower-cased); "host" should be among them.
  std::string Authorization(const std::string& method, const std::string& key, const QueryList& query,
                            const HeaderList& headers, std::time_t start, std::time_t end) const;

  void SetClock(std::time_t (*clock)()) { clock_ = clock; }

 private:
  CosConfig cfg_;
  std::string host_;
  std::time_t (*clock_)() = nullptr;
};

}  // namespace dravo::drive::cos
