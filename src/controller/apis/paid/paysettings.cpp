// The payment and sign-in provider settings: read (secrets sent empty), switch a provider on or
// off, save one provider's section (an empty secret keeps the stored one).
#include <functional>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/paid/paid.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;
using settings::Config;

namespace {

// These are the accepted values of the request's leixing, not section names: "workwxlogin" selects
// the section that both the request and the stored settings call "workwx". A provider added here
// also needs its branch in Apply and in ZarnChangePayStatus.
const char* const kWords[] = {"alipay", "wechatpay", "yipay", "wechatlogin", "workwxlogin", "ldap"};

bool IsWord(const std::string& w) {
  for (const char* k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// Being noreturn, it lets the callers use the value right after the type test without an else
// branch.
[[noreturn]] void Unbindable(const std::string& why) { throw HttpError(400, -1, "绑定数据失败", why); }

// Reads one section of the save request key by key: an absent or null key is false or empty; a
// value of another JSON type refuses the whole body.
class Section {
 public:
  // The section keeps a pointer into the body instead of a copy, so the body must outlive it. An
  // absent or null section leaves the pointer null, and every later read then yields false or
  // empty.
  Section(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return;
    if (!it->is_object()) Unbindable(std::string(name) + " is not an object");
    j_ = &*it;
  }
  // Nested sections inherit absence: without "ldap" in the request, "attributes" reads as empty
  // too.
  Section(const Section& parent, const char* name) {
    if (!parent.j_) return;
    auto it = parent.j_->find(name);
    if (it == parent.j_->end() || it->is_null()) return;
    if (!it->is_object()) Unbindable(std::string(name) + " is not an object");
    j_ = &*it;
  }
  bool Bool(const char* key) const {
    const json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) Unbindable(std::string(key) + " is not a boolean");
    return v->get<bool>();
  }
  // Numbers are not converted: an LDAP port must arrive as "389", while a bare 389 is refused.
  std::string Text(const char* key) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) Unbindable(std::string(key) + " is not a text");
    return v->get<std::string>();
  }
  // A secret sent empty keeps the stored value.
  void Secret(const char* key, std::string& stored) const {
    // With "old" stored, a request value of "" leaves "old" and "new" replaces it. A form that was
    // filled from ZarnGetPay's blanked answer can therefore be saved without losing the secret,
    // but a secret cannot be cleared this way.
    std::string v = Text(key);
    if (!v.empty()) stored = std::move(v);
  }

 private:
  const json* Find(const char* key) const {
    if (!j_) return nullptr;
    auto it = j_->find(key);
    if (it == j_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json* j_ = nullptr;
};

// Every section of the request is checked for its types, whichever one is saved.
void Apply(const json& body, const std::string& word, Config& cfg) {
  const Section ali(body, "alipay"), wx(body, "wechatpay"), wxl(body, "wechatlogin"), wk(body, "workwx"),
      yi(body, "yipay"), ld(body, "ldap");
  const Section attrs(ld, "attributes");
  // The braces fill the members by position, so their order must follow the struct's declaration.
  // The private key starts as the stored one and is replaced only if the request carries a new
  // one.
  settings::AlipayConfig a{ali.Bool("canalipay"), ali.Bool("alipay"), ali.Bool("dangmianfu"), ali.Text("appid"),
                       ali.Text("publickey"), cfg.alipay.privatekey};
  ali.Secret("privatekey", a.privatekey);
  settings::WechatpayConfig w{wx.Bool("canwechatpay"), wx.Text("appid"),        wx.Text("mchid"),
                          cfg.wechatpay.key,       wx.Text("serialnumber"), wx.Text("privatekeypath")};
  wx.Secret("key", w.key);
  // The sign-in hosts are not part of the form: a save keeps the configured ones.
  settings::WechatloginConfig l{wxl.Bool("canwechatlogin"), wxl.Text("appid"), cfg.wechatlogin.appsecret,
                            cfg.wechatlogin.authhost, cfg.wechatlogin.apihost};
  wxl.Secret("appsecret", l.appsecret);
  settings::WorkwxConfig k{wk.Bool("canworkwxlogin"), wk.Text("appid"), wk.Text("agentid"), cfg.workwx.secret,
                       cfg.workwx.authhost, cfg.workwx.apihost};
  wk.Secret("secret", k.secret);
  settings::YipayConfig y{yi.Bool("enable"), yi.Text("url"),   yi.Text("mchid"), cfg.yipay.key,
                      yi.Bool("alipay"), yi.Bool("wxpay"), yi.Bool("qqpay")};
  yi.Secret("key", y.key);
  settings::LdapConfig d;
  d.enable = ld.Bool("enable");
  d.default_ = ld.Bool("default");
  d.changepassword = ld.Bool("changepassword");
  d.host = ld.Text("host");
  d.port = ld.Text("port");
  d.basedn = ld.Text("basedn");
  d.admindn = ld.Text("admindn");
  // Preset with the stored password, since the section is built from empty and an omitted password
  // would otherwise erase it.
  d.adminpw = cfg.ldap.adminpw;
  ld.Secret("adminpw", d.adminpw);
  d.attributes = {attrs.Text("unamekey"), attrs.Text("namekey"), attrs.Text("emailkey"), attrs.Text("mobilekey"),
                  attrs.Text("passwordkey")};
  // Assignment comes after every read, so a type error throws before cfg is touched. The chosen
  // section is replaced whole: a switch or text missing from the request is stored as false or
  // empty.
  if (word == "alipay") cfg.alipay = a;
  if (word == "wechatpay") cfg.wechatpay = w;
  if (word == "wechatlogin") cfg.wechatlogin = l;
  if (word == "workwxlogin") cfg.workwx = k;
  if (word == "yipay") cfg.yipay = y;
  if (word == "ldap") cfg.ldap = d;
}

void Write(const std::function<void(Config&)>& change) {
  try {
    settings::UpdateConfig(change);
  } catch (const settings::ConfigError& e) {
    throw HttpError("保存失败", e.what());
  }
}

}  // namespace

void ZarnGetPay(router::Context& c) {
  // This is a copy, so blanking the secrets below leaves the live settings alone. A new secret
  // field must be cleared here before the conversion to JSON.
  Config cfg = settings::GetConfig();
  cfg.alipay.privatekey.clear();
  cfg.wechatpay.key.clear();
  cfg.wechatlogin.appsecret.clear();
  cfg.workwx.secret.clear();
  cfg.yipay.key.clear();
  cfg.ldap.adminpw.clear();
  const json all = settings::ConfigToJson(cfg);
  json data = json::object();
  // Only the sections listed here leave the server; the rest of the configuration is dropped.
  for (const char* section : {"alipay", "wechatpay", "wechatlogin", "workwx", "yipay", "ldap"})
    data[section] = all.at(section);
  c.Envelope(1, "获取成功", data);
}

// Flips one provider's switch and leaves its other settings as they are. "checked" must be a JSON
// boolean; the text "true" is refused.
void ZarnChangePayStatus(router::Context& c) {
  const json body = BindObject(c, "绑定数据失败");
  auto leixing = body.find("leixing");
  auto checked = body.find("checked");
  if (leixing == body.end() || !leixing->is_string() || leixing->get<std::string>().empty() ||
      checked == body.end() || !checked->is_boolean())
    throw HttpError("参数错误");
  const std::string word = leixing->get<std::string>();
  const bool on = checked->get<bool>();
  Write([&](Config& cfg) {
    if (word == "alipay") cfg.alipay.canalipay = on;
    if (word == "wechatpay") cfg.wechatpay.canwechatpay = on;
    if (word == "yipay") cfg.yipay.enable = on;
    if (word == "wechatlogin") cfg.wechatlogin.canwechatlogin = on;
    if (word == "workwxlogin") cfg.workwx.canworkwxlogin = on;
    if (word == "ldap") cfg.ldap.enable = on;
  });
  c.Envelope(1, "保存成功");
}

void ZarnSavePay(router::Context& c) {
  const json body = BindObject(c, "绑定数据失败");
  std::string word;
  if (auto it = body.find("leixing"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) Unbindable("leixing is not a text");
    word = it->get<std::string>();
  }
  // The types of the whole body are checked before the word, as binding would.
  Config probe;
  // The trial run on a throwaway Config makes a wrong type win over a wrong word: an unknown
  // leixing together with a numeric appid answers with the binding error, not the parameter error.
  Apply(body, word, probe);
  if (!IsWord(word)) throw HttpError("参数错误");
  // Applied again to the Config that the update hands in, because the kept secrets and sign-in
  // hosts must come from the stored settings and not from the probe.
  Write([&](Config& cfg) { Apply(body, word, cfg); });
  c.Envelope(1, "保存成功");
}

}  // namespace dravo::controller::apis::paid
