/*
 * Places WeChat Pay orders and checks what WeChat sends back. SetUP builds the merchant from the
 * settings, Authorization signs each request with the merchant's key, and VerifyAnswer and
 * NotifyPay check signatures with a platform key chosen by the serial in the headers. PlatformKey
 * takes that key from a process-wide store and calls Download when the serial is not held. Two
 * mutexes are involved: one guards the store's map, the other lets a single download run at a
 * time.
 */
#include "drive/wechatpay/wechatpay.h"

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "drive/request/request.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::drive::wechatpay {
namespace {

using nlohmann::json;

constexpr int64_t kNotifyWindow = 300;  // seconds a notification's timestamp may differ from now

// The platform certificates of each merchant, by serial number. Filled by the first request of a
// merchant and again when an answer names a serial that is not held.
class CertStore {
 public:
  // Returns the key by value, so the caller verifies with it after the lock is released and a
  // later Put can replace the map meanwhile.
  std::optional<payment::Key> Find(const std::string& mchid, const std::string& serial) {
    std::lock_guard lock(mu_);
    auto m = certs_.find(mchid);
    if (m == certs_.end()) return std::nullopt;
    auto c = m->second.find(serial);
    if (c == m->second.end()) return std::nullopt;
    return c->second;
  }
  bool Has(const std::string& mchid) {
    std::lock_guard lock(mu_);
    auto m = certs_.find(mchid);
    return m != certs_.end() && !m->second.empty();
  }
  // Replaces the merchant's whole set rather than merging, so serials absent from the latest list
  // are dropped.
  void Put(const std::string& mchid, std::map<std::string, payment::Key> certs) {
    std::lock_guard lock(mu_);
    certs_[mchid] = std::move(certs);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, payment::Key>> certs_;
};

CertStore& Store() {
  static CertStore store;
  return store;
}

// One download at a time per process: parallel first requests fetch once.
std::mutex& DownloadMutex() {
  static std::mutex mu;
  return mu;
}

// The lookup is exact, so names must be lower-case. A missing header reads as empty and makes the
// later serial or signature check fail.
std::string Header(const std::map<std::string, std::string>& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

// Each of the three fields ends with a newline, the last one included. The body must be the bytes
// as received: parsing and dumping it again could change them and break the signature.
std::string Message(const std::string& ts, const std::string& nonce, const std::string& body) {
  return ts + "\n" + nonce + "\n" + body + "\n";
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Only a transport failure gives nullopt; an HTTP error status comes back as an Answer for the
// caller to judge. The body that is signed is the body that is sent, and an empty one goes out
// without a Content-Type.
std::optional<Answer> Send(const Merchant& m, const std::string& method, const std::string& path,
                           const std::string& body, std::string& error) {
  request::HeaderMap headers = {{"Authorization", {Authorization(m, method, path, body)}},
                                {"Accept", {"application/json"}}};
  if (!body.empty()) headers["Content-Type"] = {"application/json"};
  std::vector<request::Option> opts = {request::WithHeader(headers)};
  if (!body.empty()) opts.push_back(request::WithContentLength(static_cast<int64_t>(body.size())));
  auto client = request::NewClient({request::WithTimeout(std::chrono::seconds(30))});
  auto resp = client->Request(method, m.host + path, body.empty() ? request::Body() : request::Body(body), opts);
  if (resp.Err()) {
    error = resp.Err()->what();
    return std::nullopt;
  }
  Answer a;
  a.status = resp.StatusCode();
  a.headers = resp.Headers();
  try {
    a.body = resp.GetResponse();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  return a;
}

bool VerifyWith(const payment::Key& key, const std::map<std::string, std::string>& h, const std::string& body) {
  return payment::VerifySha256(
      key, Message(Header(h, "wechatpay-timestamp"), Header(h, "wechatpay-nonce"), body),
      Header(h, "wechatpay-signature"));
}

// Downloads and decrypts the merchant's platform certificates; the answer must be signed by one
// of them.
bool Download(const Merchant& m, std::string& error) {
  auto a = Send(m, "GET", "/v3/certificates", "", error);
  if (!a) return false;
  if (a->status != 200) {
    error = "certificates: HTTP " + std::to_string(a->status);
    return false;
  }
  const json j = json::parse(a->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
    error = "certificates: not a certificate list";
    return false;
  }
  std::map<std::string, payment::Key> certs;
  for (const auto& item : j["data"]) {
    const json& enc = item.value("encrypt_certificate", json::object());
    if (!enc.is_object()) continue;
    auto pem = payment::DecryptAesGcm(m.apiv3key, enc.value("nonce", ""), enc.value("associated_data", ""),
                                      enc.value("ciphertext", ""));
    // One certificate that does not decrypt abandons the whole download, and the set already in
    // the store stays as it was.
    if (!pem) {
      error = "certificates: a certificate does not decrypt with the APIv3 key";
      return false;
    }
    auto cert = payment::Certificate(*pem);
    if (!cert) {
      error = "certificates: not a certificate";
      return false;
    }
    // Certificate returns the key first and the serial second; the map is keyed by serial.
    certs[cert->second] = cert->first;
  }
  // The key that signed this answer may be known only from the answer itself, so the check has to
  // wait until the list is decrypted. An empty list finds no signer and fails here. The store is
  // filled only after the check passes.
  auto signer = certs.find(Header(a->headers, "wechatpay-serial"));
  if (signer == certs.end() || !VerifyWith(signer->second, a->headers, a->body)) {
    error = "certificates: the answer's signature does not verify";
    return false;
  }
  Store().Put(m.mchid, std::move(certs));
  return true;
}

// The platform key of `serial`, downloading the certificates when it is not held.
std::optional<payment::Key> PlatformKey(const Merchant& m, const std::string& serial, std::string& error) {
  // The first look avoids the download lock when the key is already held. The second is needed
  // because another thread may have fetched the certificates while this one waited. The third
  // tells whether the new list really contains the serial.
  if (auto k = Store().Find(m.mchid, serial)) return k;
  std::lock_guard lock(DownloadMutex());
  if (auto k = Store().Find(m.mchid, serial)) return k;
  if (!Download(m, error)) return std::nullopt;
  if (auto k = Store().Find(m.mchid, serial)) return k;
  error = "no platform certificate " + serial;
  return std::nullopt;
}

bool VerifyAnswer(const Merchant& m, const Answer& a, std::string& error) {
  auto key = PlatformKey(m, Header(a.headers, "wechatpay-serial"), error);
  if (!key) return false;
  if (!VerifyWith(*key, a.headers, a.body)) {
    error = "the answer's signature does not verify";
    return false;
  }
  return true;
}

}  // namespace

std::string Authorization(const Merchant& m, const std::string& method, const std::string& path,
                          const std::string& body) {
  // The timestamp and nonce are part of the signed text and must appear unchanged in the header.
  // An empty body still adds its newline: a GET of /v3/certificates signs
  // "GET\n/v3/certificates\n", then timestamp and nonce each with a newline, then one more "\n".
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string nonce = payment::Nonce(32);
  const std::string sig = payment::SignSha256(m.key, method + "\n" + path + "\n" + ts + "\n" + nonce + "\n" + body + "\n");
  return "WECHATPAY2-SHA256-RSA2048 mchid=\"" + m.mchid + "\",nonce_str=\"" + nonce + "\",signature=\"" + sig +
         "\",timestamp=\"" + ts + "\",serial_no=\"" + m.serialnumber + "\"";
}

std::optional<Merchant> SetUP(std::string& error) {
  const auto cfg = settings::GetConfig();
  Merchant m;
  m.appid = cfg.wechatpay.appid;
  m.mchid = cfg.wechatpay.mchid;
  m.serialnumber = cfg.wechatpay.serialnumber;
  m.apiv3key = cfg.wechatpay.key;
  m.host = cfg.paygateways.wechatpay;
  while (!m.host.empty() && m.host.back() == '/') m.host.pop_back();
  std::string pem;
  if (cfg.wechatpay.privatekeypath.empty() || utils::ReadFile(cfg.wechatpay.privatekeypath, pem)) {
    error = "the merchant private key file cannot be read";
    return std::nullopt;
  }
  m.key = payment::PrivateKey(pem);
  if (!m.key.valid()) {
    error = "the merchant private key cannot be parsed";
    return std::nullopt;
  }
  return m;
}

std::optional<Prepay> NativePay(const std::string& description, const std::string& out_trade_no,
                                const std::string& notify_url, int64_t total, std::string& error) {
  auto m = SetUP(error);
  if (!m) return std::nullopt;
  // Certificates are fetched before the order is placed, so an order is not created when no
  // platform key can be had to verify its answer. The lock ends with this block, since
  // VerifyAnswer below may take it again through PlatformKey.
  if (!Store().Has(m->mchid)) {
    std::lock_guard lock(DownloadMutex());
    if (!Store().Has(m->mchid) && !Download(*m, error)) return std::nullopt;
  }
  const json order = {{"appid", m->appid},         {"mchid", m->mchid},           {"description", description},
                      {"out_trade_no", out_trade_no}, {"attach", ""},             {"notify_url", notify_url},
                      {"amount", {{"total", total}}}};
  auto a = Send(*m, "POST", "/v3/pay/transactions/native", order.dump(), error);
  if (!a) return std::nullopt;
  // A refusal is reported without checking its signature; only its status and code go into the
  // error text, as in "HTTP 400 PARAM_ERROR".
  if (a->status != 200) {
    const json j = json::parse(a->body, nullptr, false);
    error = "HTTP " + std::to_string(a->status) + (j.is_object() ? " " + j.value("code", std::string()) : "");
    return std::nullopt;
  }
  if (!VerifyAnswer(*m, *a, error)) return std::nullopt;
  const json j = json::parse(a->body, nullptr, false);
  if (!j.is_object() || !j.contains("code_url") || !j["code_url"].is_string()) {
    error = "the answer carries no code_url";
    return std::nullopt;
  }
  return Prepay{j["code_url"].get<std::string>()};
}

// Loads the merchant from the settings on every call and judges the timestamp by the system clock.
std::optional<Transaction> NotifyPay(const Incoming& request, std::string& error) {
  auto m = SetUP(error);
  if (!m) return std::nullopt;
  return NotifyPay(*m, request, std::time(nullptr), error);
}

// The checks run from cheap to costly: timestamp, platform key, signature, and only then parsing
// and decryption. Nothing from the body is used before its signature has verified.
std::optional<Transaction> NotifyPay(const Merchant& m, const Incoming& request, int64_t now, std::string& error) {
  const auto& h = request.headers;
  const std::string ts = Header(h, "wechatpay-timestamp");
  int64_t when = 0;
  try {
    size_t used = 0;
    when = std::stoll(ts, &used);
    // stoll stops at the first character that is not a digit, so "1700000000x" would otherwise
    // pass. Empty and overflowing values throw by themselves and land in the same catch.
    if (used != ts.size()) throw std::invalid_argument(ts);
  } catch (const std::exception&) {
    error = "the notification has no timestamp";
    return std::nullopt;
  }
  // Both ends are allowed: with now at 1700000000, timestamps from 1699999700 to 1700000300 pass.
  if (when < now - kNotifyWindow || when > now + kNotifyWindow) {
    error = "the notification's timestamp is out of the window";
    return std::nullopt;
  }
  auto key = PlatformKey(m, Header(h, "wechatpay-serial"), error);
  if (!key) return std::nullopt;
  if (!VerifyWith(*key, h, request.body)) {
    error = "the notification's signature does not verify";
    return std::nullopt;
  }
  const json j = json::parse(request.body, nullptr, false);
  if (!j.is_object() || !j.contains("resource") || !j["resource"].is_object()) {
    error = "the notification has no resource";
    return std::nullopt;
  }
  const json& r = j["resource"];
  auto plain = payment::DecryptAesGcm(m.apiv3key, r.value("nonce", ""), r.value("associated_data", ""),
                                      r.value("ciphertext", ""));
  if (!plain) {
    error = "the resource does not decrypt with the APIv3 key";
    return std::nullopt;
  }
  const json t = json::parse(*plain, nullptr, false);
  if (!t.is_object()) {
    error = "the resource is not a transaction";
    return std::nullopt;
  }
  // A returned transaction means the notification is genuine, not that the payment succeeded:
  // trade_state is handed on unchecked for the caller to examine. Missing text fields stay empty,
  // and total stays 0 when the amount is absent or not an integer, so compare it with the order.
  Transaction tr;
  tr.out_trade_no = t.value("out_trade_no", "");
  tr.transaction_id = t.value("transaction_id", "");
  tr.trade_state = t.value("trade_state", "");
  if (t.contains("amount") && t["amount"].is_object() && t["amount"].contains("total") &&
      t["amount"]["total"].is_number_integer())
    tr.total = t["amount"]["total"].get<int64_t>();
  return tr;
}

}  // namespace dravo::drive::wechatpay
