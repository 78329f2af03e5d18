// The gateway clients in process, against the payment stand-in: amount forms, what each gateway
// is sent and how it verifies, and the notification checks that refuse anything not signed by the
// gateway.
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "drive/alipay/alipay.h"
#include "drive/payment/payment.h"
#include "drive/wechatpay/wechatpay.h"
#include "drive/yipay/yipay.h"
#include "qr_read.h"
#include "support/pay_standin.h"
#include "support/server_fixture.h"

namespace dravo::test {
namespace {

namespace payment = drive::payment;
using nlohmann::json;

// Amounts go out as whole cents and as their shortest decimal text, never through a float print.
TEST(PayAmounts, CentsAndText) {
  struct Case {
    double yuan;
    int64_t cents;
    const char* text;
  } cases[] = {{19.9, 1990, "19.9"}, {0.29, 29, "0.29"}, {10, 1000, "10"}, {0.01, 1, "0.01"},
               {12.50, 1250, "12.5"}, {100, 10000, "100"}, {9.90, 990, "9.9"}, {0, 0, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(payment::AmountCents(c.yuan), c.cents) << c.yuan;
    EXPECT_EQ(payment::AmountText(c.yuan), c.text) << c.yuan;
  }
  EXPECT_EQ(payment::ParseCents("9.9"), 990);
  EXPECT_EQ(payment::ParseCents("9.90"), 990);
  EXPECT_EQ(payment::ParseCents("abc"), std::nullopt);
  EXPECT_EQ(payment::ParseCents("1e400"), std::nullopt);
}

// A provider's public key is taken in each form it is pasted in (SubjectPublicKeyInfo PEM, the bare
// PKCS#1 "RSA PUBLIC KEY" PEM, bare Base64 DER) and verifies our signature in each; a damaged key
// is refused.
TEST(PayKeys, EveryPublicKeyForm) {
  const RsaKeyPair kp = MakeRsaKey();
  std::string pkcs1;
  {
    BIO* in = BIO_new_mem_buf(kp.public_pem.data(), static_cast<int>(kp.public_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(OSSL_ENCODER_to_data(enc, &data, &len), 1);
    pkcs1.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(enc);
    EVP_PKEY_free(key);
  }
  ASSERT_NE(pkcs1.find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
  const payment::Key priv = payment::PrivateKey(kp.private_pem);
  const std::string sig = payment::SignSha256(priv, "out_trade_no=1&total=990");
  ASSERT_FALSE(sig.empty());
  for (const std::string& form : {kp.public_pem, pkcs1, kp.public_b64}) {
    const payment::Key pub = payment::PublicKey(form);
    ASSERT_TRUE(pub.valid()) << form;
    EXPECT_TRUE(payment::VerifySha256(pub, "out_trade_no=1&total=990", sig)) << form;
    EXPECT_FALSE(payment::VerifySha256(pub, "out_trade_no=1&total=1", sig)) << form;
  }
  EXPECT_FALSE(payment::PublicKey("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n").valid());
}

// The payment QR image is a 200 x 200 PNG that reads back as its code, and nothing follows the
// Base64 text.
TEST(PayAmounts, QrImage) {
  const std::string code = "weixin://wxpay/bizpayurl?pr=123456";
  const std::string img = payment::QrImage(code);
  ASSERT_EQ(img.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(img.size() % 4, std::string("data:image/png;base64,").size() % 4);
  EXPECT_EQ(PngSize(img), std::make_pair(200, 200));
  EXPECT_EQ(ReadQr(img), code);
}

// The epay signature: sorted non-empty pairs, "sign" and "sign_type" left out, the key appended.
TEST(Yipay, SignatureAndNotify) {
  drive::yipay::Yipayconfig y{"http://x", 1001, "k3y"};
  const std::map<std::string, std::string> p = {{"pid", "1001"}, {"type", "alipay"}, {"money", "9.9"}, {"param", ""}};
  // md5("money=9.9&pid=1001&type=alipayk3y")
  EXPECT_EQ(y.Sign(p), y.Sign({{"pid", "1001"}, {"type", "alipay"}, {"money", "9.9"}, {"sign_type", "MD5"}}));
  auto signed_params = p;
  signed_params["sign"] = y.Sign(p);
  EXPECT_TRUE(y.Notify(signed_params));
  auto without_param = signed_params;
  without_param.erase("param");
  EXPECT_TRUE(y.Notify(without_param));
  auto upper = signed_params;
  for (auto& ch : upper["sign"]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(y.Notify(upper));
  auto other_amount = signed_params;
  other_amount["money"] = "0.01";
  EXPECT_FALSE(y.Notify(other_amount));
  // Without a merchant key the digest is anyone's: nothing verifies and nothing is sent.
  drive::yipay::Yipayconfig keyless{"http://x", 1001, ""};
  auto anyones = p;
  anyones["sign"] = keyless.Sign(p);
  EXPECT_FALSE(keyless.Notify(anyones));
  std::string error;
  EXPECT_FALSE(keyless.Mapi("alipay", "1", "n", "r", "t", "1", error));
  EXPECT_FALSE(error.empty());
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = MakeRsaKey();
    merchant_ = MakeRsaKey();
    standin_ = std::make_unique<PayStandin>(PayStandin::Keys{app_.public_pem, merchant_.public_pem, "1900000109",
                                                             "MERCHANTSERIAL01", std::string(32, 'v'), "epay-key",
                                                             1001});
  }
  std::optional<drive::alipay::Client> Alipay(const std::string& private_key) {
    std::string error;
    dravo::settings::AlipayConfig cfg;
    cfg.appid = "2021000000000001";
    cfg.privatekey = private_key;
    cfg.publickey = standin_->alipay_key().public_b64;
    return drive::alipay::Client::New(cfg, standin_->alipay_gateway(), error);
  }
  RsaKeyPair app_, merchant_;
  std::unique_ptr<PayStandin> standin_;
};

// The page payment address carries our RSA2 signature, which the gateway accepts (PEM and bare
// Base64 keys alike); the precreate answer is accepted only when Alipay signed it.
TEST_F(GatewayTest, AlipaySignedBothWays) {
  // The bare Base64 form of the private key: the PEM body without its armour.
  std::string bare;
  for (const auto& line : {app_.private_pem}) {
    std::string body = line.substr(line.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    for (char ch : body)
      if (ch != '\n') bare += ch;
  }
  for (const std::string& key : {app_.private_pem, bare}) {
    auto client = Alipay(key);
    ASSERT_TRUE(client);
    std::string error;
    const drive::alipay::Trade trade{"http://site/notify/alipaynotify", "http://site/buy", "购买容量包：A&B=C", "777",
                                     "19.9"};
    const std::string url = client->PagePayURL(trade, error);
    ASSERT_EQ(url.rfind(standin_->alipay_gateway() + "?", 0), 0u) << error;
    // The address itself is fetched as a browser would.
    auto answer = test::HttpRequest(standin_->port(), "GET", url.substr(standin_->base().size()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto seen = standin_->seen().back();
    EXPECT_TRUE(seen.signature_ok);
    EXPECT_EQ(seen.amount, "19.9");
    EXPECT_EQ(json::parse(seen.params["biz_content"])["timeout_express"], "10m");
    EXPECT_EQ(json::parse(seen.params["biz_content"])["product_code"], "FAST_INSTANT_TRADE_PAY");
  }
  auto client = Alipay(app_.private_pem);
  std::string error;
  const drive::alipay::Trade trade{"http://site/n", "http://site/buy", "s", "888", "0.01"};
  auto pre = client->TradePrecreate(trade, error);
  ASSERT_TRUE(pre) << error;
  EXPECT_EQ(pre->code, "10000");
  EXPECT_EQ(pre->out_trade_no, "888");
  EXPECT_EQ(json::parse(standin_->seen().back().params["biz_content"])["product_code"], "FACE_TO_FACE_PAYMENT");
  for (auto mode : {PayStandin::Signing::None, PayStandin::Signing::Bad}) {
    standin_->alipay_signing = mode;
    error.clear();
    EXPECT_FALSE(client->TradePrecreate(trade, error));
    EXPECT_FALSE(error.empty());
  }
  // A key that is not a key makes no client.
  EXPECT_FALSE(Alipay("not a key"));
}

// An Alipay notification verifies only as Alipay signed it.
TEST_F(GatewayTest, AlipayNotificationVerified) {
  auto client = Alipay(app_.private_pem);
  ASSERT_TRUE(client);
  auto n = standin_->AlipayNotification(
      {{"out_trade_no", "99"}, {"trade_no", "2026T1"}, {"trade_status", "TRADE_SUCCESS"}, {"total_amount", "19.90"}});
  auto ok = client->VerifyNotification(n);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("trade_no"), "2026T1");
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"total_amount", "0.01"}, {"out_trade_no", "98"}, {"sign", ""}, {"trade_status", "TRADE_FINISHED"}}) {
    auto forged = n;
    forged[key] = value;
    EXPECT_FALSE(client->VerifyNotification(forged)) << key;
  }
  // Signed by someone else.
  auto other = n;
  other["sign"] = RsaSign(app_.private_pem, "x");
  EXPECT_FALSE(client->VerifyNotification(other));
}

// A WeChat Pay notification verifies under the platform certificate (fetched once with the
// merchant's signature and decrypted with the APIv3 key) and decrypts; stale, forged or
// re-encrypted ones are refused.
TEST_F(GatewayTest, WechatNotification) {
  drive::wechatpay::Merchant m;
  m.appid = "wxapp";
  m.mchid = "1900000109";
  m.serialnumber = "MERCHANTSERIAL01";
  m.apiv3key = std::string(32, 'v');
  m.host = standin_->base();
  m.key = payment::PrivateKey(merchant_.private_pem);
  ASSERT_TRUE(m.key.valid());
  const std::string tr = R"({"out_trade_no":"55","transaction_id":"4200001","trade_state":"SUCCESS",)"
                         R"("amount":{"total":1990,"currency":"CNY"}})";
  const int64_t now = std::time(nullptr);
  auto n = standin_->WechatNotification(tr, now);
  std::string error;
  auto t = drive::wechatpay::NotifyPay(m, {n.headers, n.body}, now, error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->out_trade_no, "55");
  EXPECT_EQ(t->transaction_id, "4200001");
  EXPECT_EQ(t->trade_state, "SUCCESS");
  EXPECT_EQ(t->total, 1990);
  EXPECT_EQ(standin_->certificate_downloads.load(), 1);
  // Kept: a second notification fetches nothing.
  EXPECT_TRUE(drive::wechatpay::NotifyPay(m, {n.headers, n.body}, now, error));
  EXPECT_EQ(standin_->certificate_downloads.load(), 1);

  auto old = standin_->WechatNotification(tr, now - 301);
  EXPECT_FALSE(drive::wechatpay::NotifyPay(m, {old.headers, old.body}, now, error));
  auto tampered = n;
  tampered.body.replace(tampered.body.find("\"summary\""), 9, "\"Summary\"");
  EXPECT_FALSE(drive::wechatpay::NotifyPay(m, {tampered.headers, tampered.body}, now, error));
  auto unsigned_n = n;
  unsigned_n.headers.erase("wechatpay-signature");
  EXPECT_FALSE(drive::wechatpay::NotifyPay(m, {unsigned_n.headers, unsigned_n.body}, now, error));
  auto other_key = m;
  other_key.apiv3key = std::string(32, 'w');
  EXPECT_FALSE(drive::wechatpay::NotifyPay(other_key, {n.headers, n.body}, now, error));
}

// The epay order form: the endpoint without trailing "/", our MD5 sign accepted, each answer
// of the gateway, and HTTP 502 as a refusal with an empty message.
TEST_F(GatewayTest, EpayAnswers) {
  drive::yipay::Yipayconfig y{standin_->base() + "///", 1001, "epay-key"};
  std::string error;
  auto r = y.Mapi("wxpay", "31", "http://site/notify/yipaynotify", "http://site/buy", "会员 & more", "19.9", error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->code, 1);
  EXPECT_FALSE(r->payurl.empty());
  auto seen = standin_->seen().back();
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.params["clientip"], "127.0.0.1");
  EXPECT_EQ(seen.params["type"], "wxpay");
  EXPECT_EQ(seen.params["name"], "会员 & more");
  EXPECT_EQ(seen.amount, "19.9");
  standin_->epay_answer = PayStandin::EpayAnswer::Refuse;
  r = y.Mapi("alipay", "32", "n", "r", "t", "1", error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -2);
  EXPECT_EQ(r->msg, "商户未开通该支付方式");
  standin_->epay_answer = PayStandin::EpayAnswer::Http502;
  r = y.Mapi("alipay", "33", "n", "r", "t", "1", error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->msg, "");
  // A wrong key is refused by the gateway.
  drive::yipay::Yipayconfig wrong{standin_->base(), 1001, "other"};
  standin_->epay_answer = PayStandin::EpayAnswer::PayUrl;
  r = wrong.Mapi("alipay", "34", "n", "r", "t", "1", error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);
  EXPECT_FALSE(standin_->seen().back().signature_ok);
}

}  // namespace
}  // namespace dravo::test
