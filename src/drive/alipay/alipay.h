#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drive/payment/payment.h"
#include "settings/config.h"

// The Alipay open-platform client of the two payment methods (web page payment and face-to-face
// QR payment) and of the check of Alipay's asynchronous notifications. Requests are signed RSA2
// (RSA PKCS#1 v1.5 over SHA-256) with the application's private key; what Alipay signs is
// verified with Alipay's public key.
namespace dravo::drive::alipay {

// The trade parameters both payment methods send.
struct Trade {
  std::string notify_url, return_url, subject, out_trade_no, total_amount;
};

// Alipay's answer to a face-to-face precreate.
struct Precreate {
  std::string code, msg, sub_code, sub_msg, out_trade_no, qr_code;
};

// The RSA2 signature text of a parameter map: the sorted "name=value" pairs of every non-empty
// parameter but "sign" (and, for notifications, "sign_type"), raw, joined with "&".
std::string SignText(const std::map<std::string, std::string>& params, bool without_sign_type);

class Client {
 public:
  // A client for `gateway` (the full gateway address) with the application id and private key
  // of `cfg`; nullopt with `error` when either is unusable. An unusable public key fails nothing
  // here: every check of what Alipay signs then fails.
  static std::optional<Client> New(const settings::AlipayConfig& cfg, const std::string& gateway,
                                   std::string& error);

  // The signed address of "alipay.trade.page.pay" (no request is made); empty with `error` when
  // it cannot be signed.
  std::string PagePayURL(const Trade& trade, std::string& error) const;
  // Sends "alipay.trade.precreate"; nullopt with `error` on a transport failure or an answer that
  // is not JSON or whose signature does not verify.
  std::optional<Precreate> TradePrecreate(const Trade& trade, std::string& error) const;
  // The notification's parameters when its "sign" verifies; nullopt otherwise.
  std::optional<std::map<std::string, std::string>> VerifyNotification(
      const std::map<std::string, std::string>& form) const;

 private:
  std::map<std::string, std::string> Common(const std::string& method, const Trade& trade,
                                            const char* product_code) const;
  std::string appid_, gateway_;
  payment::Key private_, public_;
};

// The client of the `alipay` settings read now, for the gateway of `paygateways.alipay`.
std::optional<Client> SetUp(std::string& error);

}  // namespace dravo::drive::alipay
