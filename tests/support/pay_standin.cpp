/*
 * Plays three payment gateways behind one loopback HTTP server and makes the notifications they
 * would send. Handle picks the gateway by path; its branch rebuilds the text the caller signed,
 * checks the signature, records a start of payment as a Seen entry and then builds the answer. The
 * public atomics let a test change how answers are signed or what epay replies between requests.
 * The constructor makes the keys and the platform certificate before the server, whose handler
 * reads them. mu_ guards seen_ and paid_, which the handler fills and the test reads.
 */
#include "support/pay_standin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <Poco/MD5Engine.h>
#include <Poco/URI.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

namespace dravo::test {
namespace {

using nlohmann::json;

// The output takes 4 characters for each started group of 3 bytes: 5 bytes give 4 * ((5 + 2) / 3)
// = 8. EVP_EncodeBlock also writes a NUL, which falls on the string's own terminator and is not
// counted in its result.
std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives an empty string for a length that is not a multiple of 4 or for characters outside the
// alphabet; RsaVerify takes that as a failed check.
std::string UnB64(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "TQ==" decodes to 3
  // bytes, two of them padding, and 1 remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Takes ownership of `b`. The text is copied before the free because `data` points into the BIO's
// own memory.
std::string Bio(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Each random byte is folded onto the 36 characters, e.g. 40 % 36 = 4 gives 'e', so the result is
// plain ASCII of exactly n bytes and can serve as a nonce in JSON, in headers and in GcmSeal.
std::string Random(int n) {
  static const char a[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw(static_cast<size_t>(n), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), n);
  for (auto& ch : raw) ch = a[static_cast<unsigned char>(ch) % 36];
  return raw;
}

// The dummy path lets Poco::URI split and decode the text as a query. Signatures are therefore
// checked over decoded values, and the last of several equal names wins.
std::map<std::string, std::string> ParseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  Poco::URI uri("/x?" + text);
  for (const auto& [k, v] : uri.getQueryParameters()) out[k] = v;
  return out;
}

// The sorted "k=v" join of non-empty parameters except `except`.
std::string Join(const std::map<std::string, std::string>& p, const std::vector<std::string>& except) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : p) {
    // A parameter without a value does not take part in the signature: {a=1, b=2, c=} joins to
    // "a=1&b=2".
    if (v.empty() || std::find(except.begin(), except.end(), k) != except.end()) continue;
    parts.push_back(k + "=" + v);
  }
  // The map is already ordered by key, but this orders the whole "k=v" strings. The two differ
  // when one key begins another: "a1=x" goes before "a=y" because '1' sorts below '='. Signer and
  // checker must agree on this order.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : "&") + s;
  return out;
}

// The hex digits are lower-case, and Epay compares them as text, so an upper-case sign does not
// match.
std::string Md5Hex(const std::string& s) {
  Poco::MD5Engine md5;
  md5.update(s);
  return Poco::DigestEngine::digestToHex(md5.digest());
}

// Parses `WECHATPAY2-SHA256-RSA2048 k="v",...`.
std::map<std::string, std::string> AuthFields(const std::string& header) {
  // Stays empty for another scheme; Wechat then reads each field as an empty string.
  std::map<std::string, std::string> out;
  const std::string head = "WECHATPAY2-SHA256-RSA2048 ";
  if (header.rfind(head, 0) != 0) return out;
  std::string rest = header.substr(head.size());
  size_t at = 0;
  while (at < rest.size()) {
    size_t eq = rest.find('=', at);
    // A value must open with a quote right after the '='. Parsing stops at the first malformed
    // pair and keeps the pairs read before it.
    if (eq == std::string::npos || eq + 1 >= rest.size() || rest[eq + 1] != '"') break;
    // The value runs to the next quote, so '=' and ',' inside it do no harm: signature="ab=="
    // yields ab==, as Base64 padding needs. Escaped quotes are not known here.
    size_t end = rest.find('"', eq + 2);
    if (end == std::string::npos) break;
    out[rest.substr(at, eq - at)] = rest.substr(eq + 2, end - eq - 2);
    at = end + 1;
    if (at < rest.size() && rest[at] == ',') ++at;
  }
  return out;
}

// Header names are compared without regard to case, as HTTP requires. The first match wins, and a
// missing header reads as an empty string.
std::string HeaderOf(const StubRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

}  // namespace

// Writes one key in three forms: PEM private, PEM public and the DER public key as a single Base64
// line. The caller gets strings alone; the OpenSSL objects are freed here.
RsaKeyPair MakeRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  RsaKeyPair kp;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.private_pem = Bio(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  kp.public_pem = Bio(b);
  // With a null pointer i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  kp.public_b64 = B64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return kp;
}

// Returns an empty string when the PEM cannot be read as a private key.
std::string RsaSign(const std::string& private_pem, const std::string& message) {
  BIO* b = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // The call without a buffer asks for the largest signature size, 256 bytes for a 2048-bit key.
  // The second call signs and sets the real length, to which the string is then cut.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(len);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return B64(sig);
}

// An unreadable key, bad Base64 and a wrong signature all give false. The OpenSSL calls may return
// 0 or a negative number on failure, so success is tested as exactly 1.
bool RsaVerify(const std::string& public_pem, const std::string& message, const std::string& signature_b64) {
  BIO* b = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!key) return false;
  const std::string sig = UnB64(signature_b64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = !sig.empty() && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The key must hold 32 bytes: AES-256 reads that many from the pointer and the string's length is
// not passed on. The 16 extra bytes of `out` are for the tag.
std::string GcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& text) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(text.size() + 16, '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set after the cipher is chosen and before the nonce is handed over,
  // which is why initialisation takes two calls.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output buffer marks this input as associated data: authenticated, but not encrypted or
  // part of the result.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
  // The tag exists once the final call is done and goes right behind the ciphertext. For a text of
  // 100 bytes, bytes 0 to 99 are ciphertext and 100 to 115 the tag, 116 bytes before Base64.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size());
  EVP_CIPHER_CTX_free(ctx);
  return B64(out);
}

PayStandin::PayStandin(Keys keys) : keys_(std::move(keys)), alipay_(MakeRsaKey()), platform_(MakeRsaKey()) {
  // The platform certificate: self-signed over the platform key.
  BIO* b = BIO_new_mem_buf(platform_.private_pem.data(), static_cast<int>(platform_.private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509* cert = X509_new();
  // The same number as the hex text in platform_serial_ below; change both together, or the
  // certificate and the serial sent in headers and JSON no longer agree.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), 0x5A17C0DE01LL);
  // Valid from now for 3600 * 24 * 365 = 31,536,000 seconds, one year.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tenpay platform"), -1,
                             -1, 0);
  // `name` belongs to the certificate and must not be freed. Using the subject as issuer is what
  // makes the certificate name itself as its signer.
  X509_set_issuer_name(cert, name);
  // Signing comes after all fields are set, since the signature covers them.
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  platform_cert_pem_ = Bio(out);
  platform_serial_ = "5A17C0DE01";
  X509_free(cert);
  EVP_PKEY_free(key);
  // Made last, because Handle needs the keys, the certificate and the serial.
  server_ = std::make_unique<StubHttpServer>([this](const StubRequest& r) { return Handle(r); });
}

// server_ is the last member declared, so it is destroyed first, before the mutex, the lists and
// the keys that its handler uses.
PayStandin::~PayStandin() = default;

int PayStandin::port() const { return server_->port(); }
std::string PayStandin::base() const { return server_->base(); }

// Hands out a copy made under the lock, so a test can walk through it while further requests are
// being recorded.
std::vector<PayStandin::Seen> PayStandin::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::set<std::string> PayStandin::paid() const {
  std::lock_guard lock(mu_);
  return paid_;
}

void PayStandin::Record(Seen s) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(s));
}

// Routes on the path without its query. The gateway methods still get the whole request, since
// WeChat Pay's signature covers the full target.
StubReply PayStandin::Handle(const StubRequest& r) {
  const std::string path = r.uri.substr(0, r.uri.find('?'));
  const std::string query = r.uri.find('?') == std::string::npos ? "" : r.uri.substr(r.uri.find('?') + 1);
  if (path == "/gateway.do") {
    // A GET is the page payment with its parameters in the query; another method is read as a
    // precreate with a form body.
    if (r.method == "GET") return Alipay(r, ParseForm(query), true);
    return Alipay(r, ParseForm(r.body), false);
  }
  if (path.rfind("/alipay/qr/", 0) == 0) {
    // Fetching the address is the payment: "/alipay/qr/T1" puts "T1" into paid_. The number is not
    // compared with earlier precreates, and a second fetch changes nothing in the set.
    std::lock_guard lock(mu_);
    paid_.insert(path.substr(std::string("/alipay/qr/").size()));
    return {200, {{"Content-Type", "text/plain"}}, "paid"};
  }
  if (path.rfind("/v3/", 0) == 0) return Wechat(r);
  if (path == "/mapi.php") return Epay(r);
  return {404, {}, "no such gateway"};
}

StubReply PayStandin::Alipay(const StubRequest& r, const std::map<std::string, std::string>& form, bool page) {
  Seen s;
  s.gateway = page ? "alipay.page" : "alipay.precreate";
  s.params = form;
  auto sign = form.find("sign");
  // Here sign_type is part of the signed text and just "sign" is left out, unlike in
  // AlipayNotification. The tests before the last one make sure that both fields exist.
  s.signature_ok = sign != form.end() && form.count("sign_type") && form.at("sign_type") == "RSA2" &&
                   RsaVerify(keys_.app_public_pem, Join(form, {"sign"}), sign->second);
  // With exceptions switched off, broken JSON gives a value that is not an object, and the trade
  // number and amount stay empty.
  json biz = json::parse(form.count("biz_content") ? form.at("biz_content") : "{}", nullptr, false);
  if (biz.is_object()) {
    s.out_trade_no = biz.value("out_trade_no", "");
    s.amount = biz.value("total_amount", "");
  }
  s.notify_url = form.count("notify_url") ? form.at("notify_url") : "";
  s.return_url = form.count("return_url") ? form.at("return_url") : "";
  const bool ok = s.signature_ok;
  const std::string method = form.count("method") ? form.at("method") : "";
  // Recorded before the verdict, so a test also sees refused requests, with signature_ok false.
  // `s` is copied because the answers below still use it.
  Record(s);
  if (page) {
    if (!ok || method != "alipay.trade.page.pay") return {400, {{"Content-Type", "text/html"}}, "<p>invalid-signature</p>"};
    return {200, {{"Content-Type", "text/html; charset=utf-8"}},
            "<html><body>收银台 " + s.out_trade_no + " " + s.amount + "</body></html>"};
  }
  json resp;
  if (!ok || method != "alipay.trade.precreate") {
    resp = {{"code", "40002"}, {"msg", "Invalid Arguments"}, {"sub_code", "isv.invalid-signature"}, {"sub_msg", "bad"}};
  } else {
    // The code's address leads back to Handle, where fetching it marks this trade as paid.
    resp = {{"code", "10000"}, {"msg", "Success"}, {"out_trade_no", s.out_trade_no},
            {"qr_code", base() + "/alipay/qr/" + s.out_trade_no}};
  }
  // The signature covers these exact bytes, so the body is put together around the same text
  // instead of being serialised again.
  const std::string text = resp.dump();
  std::string body = "{\"alipay_trade_precreate_response\":" + text;
  const Signing mode = alipay_signing.load();
  if (mode == Signing::Good) body += ",\"sign\":\"" + RsaSign(alipay_.private_pem, text) + "\"";
  // A well-formed signature over the text plus one space: it decodes normally and fails in the
  // check. With Signing::None neither line applies and the answer has no "sign".
  if (mode == Signing::Bad) body += ",\"sign\":\"" + RsaSign(alipay_.private_pem, text + " ") + "\"";
  body += "}";
  return {200, {{"Content-Type", "text/html;charset=utf-8"}}, body};
}

// Signs timestamp, nonce and body, each followed by a newline. Signing::None sends none of the
// Wechatpay headers; Signing::Bad signs the body with an "x" added but sends it without, so the
// signature cannot match.
StubReply PayStandin::WechatSigned(int status, const std::string& body) const {
  StubReply reply{status, {{"Content-Type", "application/json"}}, body};
  const Signing mode = wechat_signing.load();
  if (mode == Signing::None) return reply;
  const std::string ts = std::to_string(std::time(nullptr)), nonce = Random(32);
  const std::string message = ts + "\n" + nonce + "\n" + (mode == Signing::Bad ? body + "x" : body) + "\n";
  reply.headers["Wechatpay-Timestamp"] = ts;
  reply.headers["Wechatpay-Nonce"] = nonce;
  reply.headers["Wechatpay-Signature"] = RsaSign(platform_.private_pem, message);
  reply.headers["Wechatpay-Serial"] = platform_serial_;
  return reply;
}

StubReply PayStandin::Wechat(const StubRequest& r) {
  const auto auth = AuthFields(HeaderOf(r, "Authorization"));
  // A missing field reads as empty, so an absent or foreign Authorization header ends in a failed
  // check and not in an exception.
  auto field = [&](const char* k) { return auth.count(k) ? auth.at(k) : std::string(); };
  // The target includes its query, and an empty body still adds its newline: a certificate request
  // signs "GET\n/v3/certificates\n", timestamp, nonce and then an empty line.
  const std::string message =
      r.method + "\n" + r.uri + "\n" + field("timestamp") + "\n" + field("nonce_str") + "\n" + r.body + "\n";
  const bool signed_ok = field("mchid") == keys_.mchid && field("serial_no") == keys_.merchant_serial &&
                         RsaVerify(keys_.merchant_public_pem, message, field("signature"));
  const std::string path = r.uri.substr(0, r.uri.find('?'));
  if (path == "/v3/certificates" && r.method == "GET") {
    // Counts each attempt, refused ones too, so a test can tell whether the client downloads again
    // or uses a cached certificate.
    ++certificate_downloads;
    if (!signed_ok) return WechatSigned(401, R"({"code":"SIGN_ERROR","message":"签名错误"})");
    // The nonce and the associated data travel with the ciphertext; the client must decrypt with
    // the same values that GcmSeal gets here.
    const std::string nonce = Random(12);
    json cert = {{"serial_no", platform_serial_},
                 {"effective_time", "2026-01-01T00:00:00+08:00"},
                 {"expire_time", "2031-01-01T00:00:00+08:00"},
                 {"encrypt_certificate",
                  {{"algorithm", "AEAD_AES_256_GCM"},
                   {"nonce", nonce},
                   {"associated_data", "certificate"},
                   {"ciphertext", GcmSeal(keys_.apiv3key, nonce, "certificate", platform_cert_pem_)}}}};
    return WechatSigned(200, json{{"data", json::array({cert})}}.dump());
  }
  if (path == "/v3/pay/transactions/native" && r.method == "POST") {
    Seen s;
    s.gateway = "wechatpay";
    s.signature_ok = signed_ok;
    json order = json::parse(r.body, nullptr, false);
    if (order.is_object()) {
      // Strings are kept as plain text and other values as JSON: a description "x" is stored as x,
      // an amount object as {"total":100}.
      for (const auto& [k, v] : order.items()) s.params[k] = v.is_string() ? v.get<std::string>() : v.dump();
      s.out_trade_no = order.value("out_trade_no", "");
      s.notify_url = order.value("notify_url", "");
      if (order.contains("amount") && order["amount"].is_object() && order["amount"].contains("total"))
        s.amount = order["amount"]["total"].dump();
    }
    // As with Alipay, a request with a bad signature is recorded before it is refused.
    Record(s);
    if (!signed_ok) return WechatSigned(401, R"({"code":"SIGN_ERROR","message":"签名错误"})");
    return WechatSigned(200, json{{"code_url", "weixin://wxpay/bizpayurl?pr=" + s.out_trade_no}}.dump());
  }
  // Even this refusal passes through WechatSigned, so it follows the chosen signing mode.
  return WechatSigned(404, R"({"code":"NOT_FOUND"})");
}

StubReply PayStandin::Epay(const StubRequest& r) {
  const auto form = ParseForm(r.body);
  Seen s;
  s.gateway = "epay";
  s.params = form;
  s.out_trade_no = form.count("out_trade_no") ? form.at("out_trade_no") : "";
  s.amount = form.count("money") ? form.at("money") : "";
  s.notify_url = form.count("notify_url") ? form.at("notify_url") : "";
  s.return_url = form.count("return_url") ? form.at("return_url") : "";
  // The key is appended to the joined text without a separator: with money=1.00, pid=7 and key
  // "k", the MD5 is taken over "money=1.00&pid=7k". The pid must also be the configured
  // merchant's.
  s.signature_ok = form.count("sign") && form.at("sign_type") == "MD5" &&
                   form.at("sign") == Md5Hex(Join(form, {"sign", "sign_type"}) + keys_.epay_key) &&
                   form.at("pid") == std::to_string(keys_.epay_pid);
  Record(s);
  // The refusal comes with HTTP 200, so the caller has to look at "code" and not at the status.
  if (!s.signature_ok) return {200, {{"Content-Type", "application/json"}}, R"({"code":-1,"msg":"签名错误"})"};
  // Reached with a valid signature alone; a bad one gets the -1 answer whatever epay_answer says.
  switch (epay_answer.load()) {
    case EpayAnswer::PayUrl:
      return {200, {}, json{{"code", 1}, {"trade_no", "E" + s.out_trade_no}, {"payurl", base() + "/epay/pay/" + s.out_trade_no}}.dump()};
    case EpayAnswer::QrCode:
      return {200, {}, json{{"code", 1}, {"trade_no", "E" + s.out_trade_no}, {"qrcode", "https://qr.example/" + s.out_trade_no}}.dump()};
    case EpayAnswer::UrlScheme:
      return {200, {}, json{{"code", 1}, {"trade_no", "E" + s.out_trade_no}, {"urlscheme", "weixin://dl/business/?t=" + s.out_trade_no}}.dump()};
    case EpayAnswer::Refuse:
      return {200, {}, R"({"code":-2,"msg":"商户未开通该支付方式"})"};
    case EpayAnswer::Http502:
      return {502, {}, "<html>Bad Gateway</html>"};
  }
  return {500, {}, ""};
}

// Works on its own copy of the fields. notify_id and notify_type are set before signing because
// the signature covers them, while sign and sign_type are left out of the joined text.
std::map<std::string, std::string> PayStandin::AlipayNotification(std::map<std::string, std::string> fields) const {
  fields["notify_id"] = Random(24);
  fields["notify_type"] = "trade_status_sync";
  fields["sign_type"] = "RSA2";
  fields["sign"] = RsaSign(alipay_.private_pem, Join(fields, {"sign", "sign_type"}));
  return fields;
}

// Two nonces are in use: 12 characters for the encrypted resource, inside the body, and 32 for the
// signature, in a header. The timestamp comes from the caller, so a test can send an old one that
// is still correctly signed.
PayStandin::WechatNotice PayStandin::WechatNotification(const std::string& transaction_json, int64_t timestamp) const {
  const std::string nonce = Random(12);
  json body = {{"id", Random(16)},
               {"create_time", "2026-01-01T00:00:00+08:00"},
               {"resource_type", "encrypt-resource"},
               {"event_type", "TRANSACTION.SUCCESS"},
               {"summary", "支付成功"},
               {"resource",
                {{"original_type", "transaction"},
                 {"algorithm", "AEAD_AES_256_GCM"},
                 {"ciphertext", GcmSeal(keys_.apiv3key, nonce, "transaction", transaction_json)},
                 {"associated_data", "transaction"},
                 {"nonce", nonce}}}};
  WechatNotice n;
  n.body = body.dump();
  const std::string ts = std::to_string(timestamp), sig_nonce = Random(32);
  n.headers["wechatpay-timestamp"] = ts;
  n.headers["wechatpay-nonce"] = sig_nonce;
  n.headers["wechatpay-serial"] = platform_serial_;
  // Signs the body exactly as stored in n.body; a test that changes or reformats it afterwards
  // breaks the signature.
  n.headers["wechatpay-signature"] = RsaSign(platform_.private_pem, ts + "\n" + sig_nonce + "\n" + n.body + "\n");
  return n;
}

// Computes the sign just as Epay checks it, over the same joined text and key.
std::map<std::string, std::string> PayStandin::EpayNotification(std::map<std::string, std::string> fields) const {
  fields["sign_type"] = "MD5";
  fields["sign"] = Md5Hex(Join(fields, {"sign", "sign_type"}) + keys_.epay_key);
  return fields;
}

}  // namespace dravo::test
