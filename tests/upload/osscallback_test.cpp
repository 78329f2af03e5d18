/*
 * Signs callback requests with RSA keys made for the run and checks which of them
 * VerifyOssCallback lets in. One request signed by `oss` is the base, and the later cases copy it
 * and change what they test. The stub fetcher counts its calls and notes the address, which tells
 * a refusal made before the key is fetched from one made after. The order of the steps matters,
 * because the first success leaves a key behind that later checks rely on.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "files/upload/osscallback.h"

namespace dravo::files::upload {
namespace {

std::string B64(const std::string& s) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL: 4
  // bytes need 8 + 1 = 9. The resize below drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A key pair of the test, standing in for OSS's signing key.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and carry no NUL, so they are copied by length before the BIO is
    // freed.
    return std::string(data, static_cast<size_t>(n));
  }
  std::string Sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_md5(), nullptr, key.get());
    // With no output buffer this call only reports the room needed, 256 bytes for a 2048-bit key;
    // the second call signs and sets the real length.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    return B64(sig);
  }
};

// Only a signature by the key of OSS's key host (or the configured key) over path, query and body
// lets a callback in; an address elsewhere is never fetched.
TEST(OssCallback, SignatureAndKeyHost) {
  Signer oss, other;
  const std::string key_url = "https://gosspublic.alicdn.com/callback_pub_key_v1.pem";
  int fetches = 0;
  std::string fetched_from;
  KeyFetcher fetch = [&](const std::string& url) -> std::optional<std::string> {
    ++fetches;
    fetched_from = url;
    return url == key_url ? std::optional<std::string>(oss.PublicPem()) : std::optional<std::string>(other.PublicPem());
  };
  OssCallbackRequest req;
  req.path = "/api/callback/oss/k1";
  req.body = R"({"pathname":"a/b.txt","size":3,"mimeType":"text/plain"})";
  req.pub_key_url = B64(key_url);
  // The signed text is the path, a newline and the body; a query would stand between path and
  // newline, as "?a=1" does further down.
  req.authorization = oss.Sign(req.path + "\n" + req.body);
  EXPECT_TRUE(VerifyOssCallback(req, "", fetch));
  EXPECT_EQ(fetched_from, key_url);
  EXPECT_TRUE(VerifyOssCallback(req, "", fetch));
  EXPECT_EQ(fetches, 1);  // kept after it verified

  struct Case {
    const char* what;
    std::function<void(OssCallbackRequest&)> change;
  } refused[] = {
      {"body changed", [](OssCallbackRequest& r) { r.body += " "; }},
      {"path changed", [](OssCallbackRequest& r) { r.path = "/api/callback/oss/k2"; }},
      {"query added", [](OssCallbackRequest& r) { r.query = "x=1"; }},
      {"no signature", [](OssCallbackRequest& r) { r.authorization.clear(); }},
      {"not Base64", [](OssCallbackRequest& r) { r.authorization = "***"; }},
      {"signed by another key", [&](OssCallbackRequest& r) { r.authorization = other.Sign(r.path + "\n" + r.body); }},
  };
  for (const auto& c : refused) {
    OssCallbackRequest r = req;
    c.change(r);
    EXPECT_FALSE(VerifyOssCallback(r, "", fetch)) << c.what;
  }

  // A key announced on another host is refused before anything is fetched, even when it would
  // verify the signature.
  fetches = 0;
  // The second address merely begins with the right host name, and the third has the right host
  // under another scheme.
  for (const char* url : {"https://evil.example.com/key.pem", "https://gosspublic.alicdn.com.evil.com/k.pem",
                          "ftp://gosspublic.alicdn.com/k.pem"}) {
    OssCallbackRequest r = req;
    r.pub_key_url = B64(url);
    r.authorization = other.Sign(r.path + "\n" + r.body);
    EXPECT_FALSE(VerifyOssCallback(r, "", fetch)) << url;
  }
  EXPECT_EQ(fetches, 0);

  // A configured key is used alone, whatever the request announces.
  OssCallbackRequest mine = req;
  mine.pub_key_url = B64("https://evil.example.com/key.pem");
  mine.query = "a=1";
  mine.authorization = other.Sign(mine.path + "?a=1\n" + mine.body);
  EXPECT_TRUE(VerifyOssCallback(mine, other.PublicPem(), fetch));
  // This signature passed earlier under the fetched key, so its refusal shows that neither the
  // kept key nor a fetch backs up a configured one.
  EXPECT_FALSE(VerifyOssCallback(req, other.PublicPem(), fetch));
  EXPECT_EQ(fetches, 0);
}

}  // namespace
}  // namespace dravo::files::upload
