/*
 * Decides whether a callback really comes from OSS. VerifyOssCallback rebuilds the signed text,
 * picks a key and leaves the signature check to VerifyWith. The key is the configured one if set,
 * else the one cached in g_keys for the announced address, else one from the fetcher. g_keys is
 * shared by the whole process and is touched only under g_keys_mu.
 */
#include "files/upload/osscallback.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>

#include "log/logger.h"
#include "utils/utils.h"

namespace dravo::files::upload {
namespace {

// The callback's Base64 values; an empty one carries nothing.
std::optional<std::string> Base64Decode(const std::string& in) {
  if (in.empty()) return std::nullopt;
  return utils::Base64Decode(in);
}

bool VerifyWith(const std::string& pem, const std::string& data, const std::string& signature) {
  // The BIO reads the PEM in place without copying it, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_md5(), nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can also return a negative value on errors, which would count
  // as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::mutex g_keys_mu;
std::map<std::string, std::string> g_keys;  // key address -> PEM

}  // namespace

bool OssKeyUrlAllowed(const std::string& url) {
  // The closing slash ends the host name; without it a longer host with the same beginning would
  // match.
  return url.rfind("http://gosspublic.alicdn.com/", 0) == 0 || url.rfind("https://gosspublic.alicdn.com/", 0) == 0;
}

bool VerifyOssCallback(const OssCallbackRequest& req, const std::string& configured_pem, const KeyFetcher& fetch) {
  auto signature = Base64Decode(req.authorization);
  if (!signature || signature->empty()) return false;
  // Path "/cb", query "a=1" and body "x" give "/cb?a=1", a newline and "x". Without a query the
  // "?" is left out too.
  const std::string data = req.path + (req.query.empty() ? "" : "?" + req.query) + "\n" + req.body;
  if (!configured_pem.empty()) return VerifyWith(configured_pem, data, *signature);

  auto url = Base64Decode(req.pub_key_url);
  if (!url || !OssKeyUrlAllowed(*url)) {
    DLOG_ERROR("OSS callback with a key address off the key host refused");
    return false;
  }
  std::string pem;
  {
    // The lock covers only the lookup, so a slow fetch doesn't hold up other callbacks. Two
    // threads may then fetch the same key, and the later one overwrites the entry.
    std::lock_guard<std::mutex> lock(g_keys_mu);
    if (auto it = g_keys.find(*url); it != g_keys.end()) pem = it->second;
  }
  if (!pem.empty()) return VerifyWith(pem, data, *signature);
  auto fetched = fetch ? fetch(*url) : std::nullopt;
  if (!fetched || !VerifyWith(*fetched, data, *signature)) return false;
  // Only a key that verified a callback is kept.
  std::lock_guard<std::mutex> lock(g_keys_mu);
  g_keys[*url] = *fetched;
  return true;
}

}  // namespace dravo::files::upload
