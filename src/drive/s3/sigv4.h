#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "drive/s3/escape.h"

// AWS Signature Version 4 as the S3 API uses it (paths are not normalised or encoded twice).
namespace dravo::drive::s3 {

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class SigV4Signer {
 public:
  SigV4Signer(Credentials cred, std::string region, std::string service = "s3")
      : cred_(std::move(cred)), region_(std::move(region)), service_(std::move(service)) {}

  // Adds "X-Amz-Date", "X-Amz-Content-SHA256" and "Authorization" to `headers` for a request to
  // `url` (its path and query as they will be sent). Every header in the list and "host" are signed.
  void Sign(const std::string& method, const UrlParts& url, HeaderList& headers, const std::string& payload_hash,
            std::time_t now) const;

  // A presigned address: `url` with the X-Amz-* query parameters added; only "host" is signed and
  // the payload is unsigned. `expires` is in seconds (S3 accepts 1 to 604800).
  std::string Presign(const std::string& method, const UrlParts& url, long expires, std::time_t now) const;

 private:
  std::string Scope(const std::string& date) const;
  std::string SignatureOf(const std::string& date, const std::string& amz_date, const std::string& canonical) const;

  Credentials cred_;
  std::string region_;
  std::string service_;
};

// The canonical query string: names and values encoded by UriEncode, sorted.
std::string CanonicalQuery(const std::string& raw_query);

}  // namespace dravo::drive::s3
