#pragma once

#include <cstdint>
#include <string>

// Qiniu download links. Objects are stored through Qiniu's S3 API (s3::S3Client); links use
// Qiniu's own download token.
namespace dravo::drive::qiniu {

// Encodes an address the way Qiniu's SDKs do before signing: characters outside the URL set
// (space, non-ASCII, quotes, ...) become %XX; reserved characters and existing %XX escapes stay.
std::string EncodeUrl(const std::string& s);

// base + "/" + the key (which may carry a query such as "?attname=..." or a processing
// instruction), encoded by EncodeUrl.
std::string PublicDownloadUrl(const std::string& base, const std::string& key);

// A private link: `url` with "e=<deadline>" added, then "token=<access key>:<URL-safe Base64 of
// HMAC-SHA1(secret key, url with e)>". `deadline` is in Unix seconds.
std::string PrivateDownloadUrl(const std::string& url, const std::string& access_key,
                               const std::string& secret_key, int64_t deadline);

}  // namespace dravo::drive::qiniu
