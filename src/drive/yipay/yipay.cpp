/*
 * Signs and posts order forms to the payment gateway and checks the signatures of its
 * notifications. New builds the merchant from the current settings; Mapi fills a form, signs it,
 * posts it and unpacks the JSON answer into a Ret. Notify runs the same Sign over the received
 * parameters, so a change to Sign affects both directions.
 */
#include "drive/yipay/yipay.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "drive/payment/payment.h"
#include "drive/request/request.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::drive::yipay {

std::string Yipayconfig::Sign(const std::map<std::string, std::string>& params) const {
  // With key "K", the parameters b=2, a=1 and sign=x are hashed as "a=1&b=2K".
  return utils::Md5(utils::JoinStringsInASCII(params, "&", false, false, {"sign", "sign_type"}) + key);
}

std::optional<Ret> Yipayconfig::Mapi(const std::string& type, const std::string& out_trade_no,
                                     const std::string& notify_url, const std::string& return_url,
                                     const std::string& name, const std::string& money, std::string& error) const {
  if (key.empty()) {
    error = "the merchant key is not set";
    return std::nullopt;
  }
  // Trailing slashes are dropped first: "host/pay//" becomes "host/pay/mapi.php".
  std::string endpoint = url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/mapi.php";
  std::map<std::string, std::string> form = {
      {"clientip", "127.0.0.1"}, {"pid", std::to_string(mchid)}, {"type", type},
      {"out_trade_no", out_trade_no}, {"notify_url", notify_url}, {"return_url", return_url},
      {"name", name}, {"money", money}};
  // Sign skips "sign" and "sign_type", so adding both to the form afterwards keeps the digest
  // valid.
  form["sign"] = Sign(form);
  form["sign_type"] = "MD5";
  const std::string body = payment::FormEncode(form);
  auto client = request::NewClient({request::WithTimeout(std::chrono::seconds(30))});
  auto resp = client->Request(
      "POST", endpoint, body,
      {request::WithHeader({{"Content-Type", {"application/x-www-form-urlencoded"}}}),
       request::WithContentLength(static_cast<int64_t>(body.size()))});
  if (resp.Err()) {
    error = resp.Err()->what();
    DLOG_ERROR("易支付请求失败: " + error);
    return std::nullopt;
  }
  std::string text;
  try {
    text = resp.GetResponse();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  // Tested before parsing, so an HTML error page yields the empty Ret and not the JSON error.
  if (resp.StatusCode() != 200) return Ret{};
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    error = "the gateway's answer is not JSON";
    return std::nullopt;
  }
  Ret r;
  // Values that are not strings are rendered as JSON text, so a numeric trade_no 123 becomes
  // "123"; a missing or null one becomes empty.
  auto text_of = [&](const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  if (auto it = j.find("code"); it != j.end()) {
    if (it->is_number()) {
      r.code = it->get<int64_t>();
    } else if (it->is_string()) {
      const std::string s = it->get<std::string>();
      // Text that does not start with a number leaves `code` at its default 0.
      std::from_chars(s.data(), s.data() + s.size(), r.code);
    }
  }
  r.msg = text_of("msg");
  r.trade_no = text_of("trade_no");
  r.payurl = text_of("payurl");
  r.qrcode = text_of("qrcode");
  r.urlscheme = text_of("urlscheme");
  return r;
}

bool Yipayconfig::Notify(const std::map<std::string, std::string>& params) const {
  if (key.empty()) return false;
  auto it = params.find("sign");
  if (it == params.end() || it->second.empty()) return false;
  // The received map can be passed whole, because Sign leaves its "sign" entry out.
  return payment::SameText(Sign(params), it->second);
}

Yipayconfig New() {
  const auto cfg = settings::GetConfig();
  Yipayconfig y;
  y.url = cfg.yipay.url;
  y.key = cfg.yipay.key;
  const std::string& m = cfg.yipay.mchid;
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(m.data(), m.data() + m.size(), id);
  // The whole text must be the number: "12a" stops at the "a" and gives 0, as does an empty
  // setting.
  y.mchid = (ec == std::errc() && ptr == m.data() + m.size()) ? id : 0;
  return y;
}

}  // namespace dravo::drive::yipay
