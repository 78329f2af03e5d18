#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drive/payment/payment.h"

// WeChat Pay APIv3, Native (QR) payment: merchant-signed requests, answers and notifications
// verified with the platform certificates, which are fetched with the merchant's signature,
// decrypted with the APIv3 key and kept per merchant for the life of the process.
namespace dravo::drive::wechatpay {

// The merchant of the `wechatpay` settings and the API address of `paygateways.wechatpay`.
struct Merchant {
  std::string appid, mchid, serialnumber, apiv3key, host;
  payment::Key key;  // the merchant's private key
};

// Reads the settings and the merchant's private key (PEM or bare Base64) from
// `wechatpay.privatekeypath`; nullopt with `error` when the file cannot be read or parsed.
std::optional<Merchant> SetUP(std::string& error);

// The answer of a Native order.
struct Prepay {
  std::string code_url;
};

// Places the Native order (appid, mchid, description, out_trade_no, empty attach, notify_url,
// amount.total in cents); nullopt with `error` on a failed set-up, transport, refusal or an
// answer whose signature does not verify.
std::optional<Prepay> NativePay(const std::string& description, const std::string& out_trade_no,
                                const std::string& notify_url, int64_t total, std::string& error);

// The incoming notification: its headers (names lower-cased) and body.
struct Incoming {
  std::map<std::string, std::string> headers;
  std::string body;
};

// The decrypted transaction of a payment notification.
struct Transaction {
  std::string out_trade_no, transaction_id, trade_state;
  int64_t total = 0;  // amount.total, cents
};

// Verifies a notification (platform signature over timestamp, nonce and body; a timestamp more
// than 5 minutes away from now is refused) and decrypts its resource with the APIv3 key;
// nullopt with `error` on any failure.
std::optional<Transaction> NotifyPay(const Incoming& request, std::string& error);
// The same with a merchant given by the caller and the time to judge the timestamp by.
std::optional<Transaction> NotifyPay(const Merchant& m, const Incoming& request, int64_t now, std::string& error);

// The Authorization value of a merchant request: method, the path with its query, and body.
std::string Authorization(const Merchant& m, const std::string& method, const std::string& path,
                          const std::string& body);

}  // namespace dravo::drive::wechatpay
