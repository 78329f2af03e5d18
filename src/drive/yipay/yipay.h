#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The epay-style merchant gateway: the signed "mapi.php" order form and the check of its
// notifications. Its signature is the MD5 of the sorted parameters followed by the merchant key.
namespace dravo::drive::yipay {

// The gateway's answer to "mapi.php".
struct Ret {
  int64_t code = 0;  // 1 accepted
  std::string msg, trade_no, payurl, qrcode, urlscheme;
};

struct Yipayconfig {
  std::string url;
  int64_t mchid = 0;
  std::string key;

  // The epay signature of `params`: lower-case hexadecimal MD5 of the sorted "name=value" pairs
  // (without "sign", "sign_type" and empty values) joined with "&", followed by the key.
  std::string Sign(const std::map<std::string, std::string>& params) const;

  // Sends the order form. A transport failure, a body that is not JSON, or a merchant without a
  // key (whose signature anyone could make) is the error (set in `error`, nullopt returned); an
  // HTTP status other than 200 is an empty Ret (code 0).
  std::optional<Ret> Mapi(const std::string& type, const std::string& out_trade_no, const std::string& notify_url,
                          const std::string& return_url, const std::string& name, const std::string& money,
                          std::string& error) const;

  // True when the notification's "sign" is its signature under a non-empty key, character for
  // character (compared in constant time).
  bool Notify(const std::map<std::string, std::string>& params) const;
};

// The merchant of the `yipay` settings read now: url, mchid as a decimal integer (0 when it is
// not one), key.
Yipayconfig New();

}  // namespace dravo::drive::yipay
