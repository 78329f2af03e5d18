#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Request signatures of the Upyun storage service.
namespace dravo::drive::upyun {

// The instant in UTC as an HTTP date: "Mon, 14 Dec 2026 04:05:06 GMT".
std::string MakeRFC1123Date(std::chrono::system_clock::time_point t);

// The REST authorisation value: "UPYUN " + op + ":" + Base64(HMAC-SHA1(key, the non-empty of
// method, path, date, policy, content_md5 joined with "&")).
std::string UpyunSign(const std::string& op, const std::string& key, const std::string& method,
                      const std::string& path, const std::string& date, const std::string& policy,
                      const std::string& content_md5);

// The "_upt" token of a link to `path` (without its leading "/") valid for `seconds`: characters
// 12..19 of MD5(secret "&" E "&/" path) followed by E = now + seconds (Unix seconds).
std::string GetUpyunTokenSign(const std::string& secret, const std::string& path, int64_t seconds);

}  // namespace dravo::drive::upyun
