#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/stub_http_server.h"

// One loopback stand-in for the three payment gateways, on a free port:
// - Alipay at "/gateway.do": the page payment (GET, our RSA2 signature checked, a payment page),
//   the face-to-face precreate (POST form, a signed answer whose qr_code is an address of the
//   stand-in that pays the trade when fetched), and RSA2-signed form notifications;
// - WeChat Pay APIv3 at "/v3/...": the merchant's signature checked, the platform certificate
//   AES-256-GCM-encrypted under the APIv3 key, signed code_url answers, and notifications signed
//   over timestamp, nonce and body with an AES-256-GCM resource;
// - the epay gateway at "/mapi.php": the MD5 sign checked, then payurl, qrcode, urlscheme, a
//   refusal or HTTP 502 as the test asks.
namespace dravo::test {

// An RSA key pair made with OpenSSL (2048 bits).
struct RsaKeyPair {
  std::string private_pem, public_pem;
  std::string public_b64;  // the bare Base64 of the DER public key, as Alipay hands it out
};
RsaKeyPair MakeRsaKey();

// RSA-SHA256 signature (standard Base64) of `message` with a PEM private key, and its check.
std::string RsaSign(const std::string& private_pem, const std::string& message);
bool RsaVerify(const std::string& public_pem, const std::string& message, const std::string& signature_b64);
// AES-256-GCM: Base64 of ciphertext and tag.
std::string GcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& text);

class PayStandin {
 public:
  // How the stand-in signs what it answers.
  enum class Signing { Good, None, Bad };
  enum class EpayAnswer { PayUrl, QrCode, UrlScheme, Refuse, Http502 };

  struct Keys {
    std::string app_public_pem;  // verifies our Alipay requests
    std::string merchant_public_pem, mchid, merchant_serial, apiv3key;  // WeChat Pay merchant
    std::string epay_key;
    int64_t epay_pid = 0;
  };

  // One request the stand-in took for a payment start.
  struct Seen {
    std::string gateway;  // "alipay.page", "alipay.precreate", "wechatpay", "epay"
    bool signature_ok = false;
    std::map<std::string, std::string> params;  // Alipay and epay forms; WeChat Pay: the JSON fields
    std::string out_trade_no, amount;           // amount as sent (yuan text, or cents for WeChat Pay)
    std::string notify_url, return_url;
  };

  explicit PayStandin(Keys keys);
  ~PayStandin();

  int port() const;
  std::string base() const;
  std::string alipay_gateway() const { return base() + "/gateway.do"; }

  // Alipay's key pair (its public key goes into alipay.publickey) and WeChat Pay's platform key.
  const RsaKeyPair& alipay_key() const { return alipay_; }
  const RsaKeyPair& platform_key() const { return platform_; }
  const std::string& platform_serial() const { return platform_serial_; }

  std::atomic<Signing> alipay_signing{Signing::Good};
  std::atomic<Signing> wechat_signing{Signing::Good};
  std::atomic<EpayAnswer> epay_answer{EpayAnswer::PayUrl};
  std::atomic<int> certificate_downloads{0};

  std::vector<Seen> seen() const;
  // Trade numbers whose Alipay QR address has been fetched.
  std::set<std::string> paid() const;

  // A notification of Alipay: `fields` plus notify_id, sign_type and an RSA2 "sign".
  std::map<std::string, std::string> AlipayNotification(std::map<std::string, std::string> fields) const;
  // A notification of WeChat Pay: headers and body, the transaction `transaction_json` encrypted.
  struct WechatNotice {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  WechatNotice WechatNotification(const std::string& transaction_json, int64_t timestamp) const;
  // An epay notification signed with the merchant key.
  std::map<std::string, std::string> EpayNotification(std::map<std::string, std::string> fields) const;

 private:
  StubReply Handle(const StubRequest& r);
  StubReply Alipay(const StubRequest& r, const std::map<std::string, std::string>& form, bool page);
  StubReply Wechat(const StubRequest& r);
  StubReply Epay(const StubRequest& r);
  StubReply WechatSigned(int status, const std::string& body) const;
  void Record(Seen s);

  Keys keys_;
  RsaKeyPair alipay_, platform_;
  std::string platform_cert_pem_, platform_serial_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<std::string> paid_;
  std::unique_ptr<StubHttpServer> server_;
};

}  // namespace dravo::test
