#pragma once

#include <functional>
#include <optional>
#include <string>

// The signature OSS puts on the callbacks it sends after storing an object: the header
// "authorization" holds the Base64 of an RSA (MD5, PKCS#1 v1.5) signature over the URL-decoded
// path, the query ("?" + query when there is one), "\n" and the body; "x-oss-pub-key-url" holds the
// Base64 of the address of the public key.
namespace dravo::files::upload {

struct OssCallbackRequest {
  std::string authorization;  // header "authorization"
  std::string pub_key_url;    // header "x-oss-pub-key-url", as sent (Base64)
  std::string path;           // URL-decoded path
  std::string query;          // raw query without "?", empty when none
  std::string body;
};

// Fetches a public key (PEM) from an address; nullopt when it cannot.
using KeyFetcher = std::function<std::optional<std::string>(const std::string& url)>;

// Whether the callback carries a valid OSS signature. With `configured_pem` set that key alone is
// used and nothing is fetched. Otherwise the key is fetched with `fetch` from the announced
// address, which must lie on OSS's key host (http:// or https://gosspublic.alicdn.com/); a key
// that verified a callback is kept for the life of the process. Any doubt answers false.
bool VerifyOssCallback(const OssCallbackRequest& req, const std::string& configured_pem, const KeyFetcher& fetch);

// The key host test on its own, for the address as decoded from the header.
bool OssKeyUrlAllowed(const std::string& url);

}  // namespace dravo::files::upload
