#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The settings file conf/config.yaml as one record. Member names equal the YAML keys; dotted keys
// are nested records. The only exception is `ldap.default`, a C++ keyword, held as `default_`.
namespace dravo::settings {

// A failed read ("获取配置文件失败": missing or unreadable file; "解析配置文件失败": not YAML or
// a value of the wrong type) or a failed write (the error text). Start-up catches it and exits 1;
// inside a request the HTTP layer answers with an error and logs it.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // `detail` says where a parse failed (the key and its line) or what a read met; what() stays
  // the system's message.
  ConfigError(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }
  // The message followed by its detail, as start-up prints and logs it.
  std::string Full() const { return detail_.empty() ? std::string(what()) : std::string(what()) + ": " + detail_; }

 private:
  std::string detail_;
};

inline constexpr const char* kConfigReadError = "获取配置文件失败";
inline constexpr const char* kConfigParseError = "解析配置文件失败";
// Where the update check asks for the newest version when `update.url` is empty.
inline constexpr const char* kUpdateUrlDefault = "https://update.dravonet.com";

struct MysqlConfig {
  std::string user, host, password, port, name;
};

struct DomainConfig {
  std::string description, icp, url, keywords, title;
};

struct RedisConfig {
  std::string host, password;
};

struct OfficeConfig {
  std::string view_type, token, view_url;
};

struct SmtpConfig {
  std::string email, host, name, pass, port, user;
};

struct GptConfig {
  std::string proxy, api_url, api_key, model;
  int64_t max_tokens = 0;
  float temperature = 0, top_p = 0, frequency_penalty = 0, presence_penalty = 0;
};

struct ChatConfig {
  bool enable = false;
  int64_t type = 0;
  bool chatgpt = false;
  GptConfig gpt;
};

struct Aria2Config {
  std::string interval, options, rpcurl, timeout, tmp_dir, token;
};

struct LinkField {
  std::string title, uri;
};

// The one partner application (key `thirdapp`).
struct ThirdApp {
  int64_t ployid = 0;
  std::string title, keyid, keysecret;
  int64_t addtime = 0;
  int64_t status = 0;
  int64_t leixing = 0;
};

struct AlipayConfig {
  bool canalipay = false, alipay = false, dangmianfu = false;
  std::string appid, publickey, privatekey;
};

struct WechatpayConfig {
  bool canwechatpay = false;
  std::string appid, mchid, key, serialnumber, privatekeypath;
};

struct WechatloginConfig {
  bool canwechatlogin = false;
  std::string appid, appsecret;
  // The open platform's hosts (scheme and host): the sign-in page's and the interface's.
  std::string authhost, apihost;
};

struct WorkwxConfig {
  bool canworkwxlogin = false;
  std::string appid, agentid, secret;
  // Work-WeChat's hosts (scheme and host): the authorization page's and the interface's.
  std::string authhost, apihost;
};

struct YipayConfig {
  bool enable = false;
  std::string url, mchid, key;
  bool alipay = false, wxpay = false, qqpay = false;
};

struct RefererConfig {
  bool open = false;
  std::vector<std::string> referers;
  bool canempty = false;
};

struct LdapAttributes {
  std::string unamekey, namekey, emailkey, mobilekey, passwordkey;
};

struct LdapConfig {
  bool enable = false;
  bool default_ = false;  // YAML key "default"
  bool changepassword = false;
  std::string host, port, basedn, admindn, adminpw;
  LdapAttributes attributes;
};

struct LibvipsConfig {
  bool enable = false;
  std::string path, exts;
};

struct FfmpegConfig {
  bool enable = false, transcode = false;
  std::string path, exts, seek;
};

struct OfficeThumbConfig {
  bool enable = false;
  std::string path, exts;
};

struct ThumbConfig {
  LibvipsConfig libvips;
  FfmpegConfig ffmpeg;
  OfficeThumbConfig office;
};

// The Microsoft services the OneDrive client calls, as scheme and host (Graph with its version
// path). A policy's sign-in address is matched against the three sign-in hosts; `graph` serves
// policies that name no Graph address of their own.
struct OnedriveConfig {
  std::string personal_login, global_login, china_login, graph;
};

// The payment providers' API addresses (scheme, host and, for Alipay, the gateway path).
struct PaygatewaysConfig {
  std::string alipay, wechatpay;
};

// Members in file order; writing emits every key in this order.
struct Config {
  MysqlConfig mysql;
  std::string port;
  std::string passwordkey;
  std::string auth_admin_user;
  DomainConfig domain;
  RedisConfig redis;
  OfficeConfig office;
  SmtpConfig smtp;
  ChatConfig chat;
  Aria2Config aria2;
  std::string reguser;
  int64_t changepasstype = 0;
  std::string timecycle;
  std::string sqltype;
  std::string cachetype;
  std::string version;
  std::string copyright;
  std::vector<LinkField> linklist;
  std::string storage_path;
  int64_t token_expire = 0;
  bool fee_sharing = false;
  int64_t share_scale = 0;
  bool canbuyrongliang = false;
  bool canbuyvip = false;
  bool devmode = false;
  std::string thumbpath;
  std::string tmppath;
  std::string librarypath;
  std::string backgroundpath;
  std::string outputfmt;
  ThirdApp thirdapp;
  AlipayConfig alipay;
  WechatpayConfig wechatpay;
  WechatloginConfig wechatlogin;
  WorkwxConfig workwx;
  YipayConfig yipay;
  RefererConfig referer;
  LdapConfig ldap;
  ThumbConfig thumb;
  OnedriveConfig onedrive;
  PaygatewaysConfig paygateways;
};

// ExeDir()/"conf/config.yaml".
std::string ConfigPath();

// The settings file with the per-read defaults (token_expire 24, storage_path "id", tmppath/thumbpath/
// librarypath beside the executable, outputfmt, chat.gpt model and max_tokens, the thumbnail tools,
// the public Microsoft hosts): each call a record of its own, copied from FreshConfig()'s, so a change
// of the file shows at the next call. Throws ConfigError.
Config GetConfig();

// The settings as they are in the file now: one parsed copy (of which each thread keeps its own)
// while the file's identity, size and modification time (in nanoseconds) stay the same, so a call
// costs one stat() and takes no lock shared with other threads. A file changed
// within the last second is parsed again on every call (its time stamp may not yet tell two writes
// apart). Treat the record as read-only. Throws ConfigError.
std::shared_ptr<const Config> FreshConfig();

// Writes the whole record over the settings file: every key, in file order. The write is atomic
// (a temporary file in conf/ renamed over the old one, mode 0600, under one process-wide lock
// shared with GetConfig), so readers never see a half-written file. Throws ConfigError with the
// error text on failure; the old file is then left as it was.
void SetConfig(const Config& cfg);

// The one lock of every writer of the settings file. A writer holds it from its GetConfig read to
// the end of its SetConfig write, so that two saves never lose each other's keys. Readers take no
// lock. Not reentrant: never call UpdateConfig while holding it.
[[nodiscard]] std::unique_lock<std::mutex> LockConfigWrites();

// Reads the settings afresh, lets `change` edit them and writes the whole record, all under
// LockConfigWrites(). Whatever `change` throws propagates and nothing is written. Returns the
// record as written. Throws ConfigError when the read or the write fails.
Config UpdateConfig(const std::function<void(Config&)>& change);

// True when the settings file holds every key a save writes (the record's and the listener's, the
// WebDAV and update sections'), each in its stored form (the program's folders relative to the
// program folder). Throws ConfigError like GetConfig.
bool ConfigFileComplete();

// True when the top level of the settings file holds `key` (its value may be empty or null).
// Throws ConfigError like GetConfig.
bool ConfigHasKey(const std::string& key);

// The whole record as JSON, keys and nesting as in the file; numbers stay numbers and booleans
// booleans.
nlohmann::json ConfigToJson(const Config& cfg);

// The parts of GetConfig/SetConfig without the file: parse YAML text (throws ConfigError with
// kConfigParseError; no defaults filled), fill the per-read defaults, and emit the YAML text.
Config ParseConfig(const std::string& yaml_text);
void FillConfigDefaults(Config& cfg);
std::string SerializeConfig(const Config& cfg);

}  // namespace dravo::settings
