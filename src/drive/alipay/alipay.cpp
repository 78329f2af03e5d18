/*
 * Builds RSA2-signed Alipay requests and checks the signatures on what comes back. Both payment
 * methods start from Common(), sign the joined parameters through SignText() and add the result as
 * "sign". One then only assembles an address, while the other posts the form and verifies the
 * answer before reading its fields. Notifications go through the same signature text, but without
 * "sign_type". A Client keeps the settings it was made from, and its methods do not change it.
 */
#include "drive/alipay/alipay.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "drive/request/request.h"
#include "settings/config.h"
#include "utils/util.h"

namespace dravo::drive::alipay {
namespace {

// Local time of the process, not UTC, as 19 characters such as "2024-05-01 08:30:00", so the
// buffer has room to spare.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The raw text of the JSON value under `key` at the top level of `body` (what Alipay signs).
std::optional<std::string> RawMember(const std::string& body, const std::string& key) {
  // Parsing and dumping the object again could change spacing, key order or escapes, and the
  // signature would no longer match; hence the bytes are cut out of the body as received.
  const std::string head = "\"" + key + "\"";
  size_t at = body.find(head);
  if (at == std::string::npos) return std::nullopt;
  at = body.find(':', at + head.size());
  if (at == std::string::npos) return std::nullopt;
  ++at;
  while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
  if (at >= body.size() || body[at] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < body.size(); ++i) {
    const char ch = body[i];
    // Braces inside strings must not count. For {"a":{"b":"}"},"sign":"x"} and key a, the quoted
    // brace is skipped, depth falls from 1 to 0 at the next one, and {"b":"}"} is returned.
    if (in_string) {
      if (ch == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}' && --depth == 0) {
      return body.substr(at, i - at + 1);
    }
  }
  // The object was never closed, as in a truncated body.
  return std::nullopt;
}

}  // namespace

std::string SignText(const std::map<std::string, std::string>& params, bool without_sign_type) {
  std::vector<std::string> except = {"sign"};
  if (without_sign_type) except.push_back("sign_type");
  return utils::JoinStringsInASCII(params, "&", false, false, except);
}

std::optional<Client> Client::New(const settings::AlipayConfig& cfg, const std::string& gateway,
                                  std::string& error) {
  Client c;
  c.appid_ = cfg.appid;
  c.gateway_ = gateway;
  c.private_ = payment::PrivateKey(cfg.privatekey);
  c.public_ = payment::PublicKey(cfg.publickey);
  // With both values unusable, the missing id is the error reported.
  if (c.appid_.empty()) {
    error = "no application id";
    return std::nullopt;
  }
  if (!c.private_.valid()) {
    error = "the application private key cannot be read";
    return std::nullopt;
  }
  return c;
}

std::map<std::string, std::string> Client::Common(const std::string& method, const Trade& trade,
                                                  const char* product_code) const {
  // Dumped once into a string: the signature covers this exact text, so the same text has to be
  // sent.
  const nlohmann::json biz = {{"subject", trade.subject},           {"out_trade_no", trade.out_trade_no},
                              {"total_amount", trade.total_amount}, {"product_code", product_code},
                              {"timeout_express", "10m"}};
  std::map<std::string, std::string> p = {
      {"app_id", appid_},          {"method", method},          {"format", "JSON"},
      {"charset", "utf-8"},        {"sign_type", "RSA2"},       {"timestamp", Timestamp()},
      {"version", "1.0"},          {"notify_url", trade.notify_url}, {"return_url", trade.return_url},
      {"biz_content", biz.dump()}};
  return p;
}

std::string Client::PagePayURL(const Trade& trade, std::string& error) const {
  auto p = Common("alipay.trade.page.pay", trade, "FAST_INSTANT_TRADE_PAY");
  // "sign_type" stays in the signed text of a request, hence false; "sign" itself is left out by
  // SignText().
  p["sign"] = payment::SignSha256(private_, SignText(p, false));
  if (p["sign"].empty()) {
    error = "signing failed";
    return {};
  }
  // A gateway that already has a query, such as "/pay?x=1", is continued with "&"; "/pay" gets
  // "?".
  return gateway_ + (gateway_.find('?') == std::string::npos ? "?" : "&") + payment::FormEncode(p);
}

std::optional<Precreate> Client::TradePrecreate(const Trade& trade, std::string& error) const {
  auto p = Common("alipay.trade.precreate", trade, "FACE_TO_FACE_PAYMENT");
  p["sign"] = payment::SignSha256(private_, SignText(p, false));
  if (p["sign"].empty()) {
    error = "signing failed";
    return std::nullopt;
  }
  const std::string body = payment::FormEncode(p);
  auto client = request::NewClient({request::WithTimeout(std::chrono::seconds(30))});
  auto resp = client->Request(
      "POST", gateway_, body,
      {request::WithHeader({{"Content-Type", {"application/x-www-form-urlencoded;charset=utf-8"}}}),
       request::WithContentLength(static_cast<int64_t>(body.size()))});
  resp.CheckHTTPResponse(200);
  std::string text;
  try {
    text = resp.GetResponse();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  // Without exceptions, bad JSON gives a discarded value, which fails the is_object() test below.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  const auto raw = RawMember(text, "alipay_trade_precreate_response");
  if (!j.is_object() || !raw || !j.contains("alipay_trade_precreate_response")) {
    error = "the answer is not a precreate answer";
    return std::nullopt;
  }
  const auto sign = j.find("sign");
  // Nothing of the answer is used until this passes, its error codes included.
  if (sign == j.end() || !sign->is_string() || !payment::VerifySha256(public_, *raw, sign->get<std::string>())) {
    error = "the answer's signature does not verify";
    return std::nullopt;
  }
  const auto& r = j["alipay_trade_precreate_response"];
  // A field that is absent or not a string becomes empty. A refusal by Alipay is still returned as
  // a Precreate, so callers must look at `code`.
  auto text_of = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Precreate{text_of("code"),         text_of("msg"),     text_of("sub_code"),
                   text_of("sub_msg"),      text_of("out_trade_no"), text_of("qr_code")};
}

std::optional<std::map<std::string, std::string>> Client::VerifyNotification(
    const std::map<std::string, std::string>& form) const {
  auto sign = form.find("sign");
  if (sign == form.end() || sign->second.empty()) return std::nullopt;
  if (!payment::VerifySha256(public_, SignText(form, true), sign->second)) return std::nullopt;
  // The whole form is returned, "sign" and "sign_type" included.
  return form;
}

std::optional<Client> SetUp(std::string& error) {
  // Settings are read on each call, so a change reaches the next client made but not one already
  // held.
  const auto cfg = settings::GetConfig();
  return Client::New(cfg.alipay, cfg.paygateways.alipay, error);
}

}  // namespace dravo::drive::alipay
