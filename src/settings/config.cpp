#include "settings/config.h"
#include "settings/unknown_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "settings/cluster.h"
#include "settings/davlocks.h"
#include "settings/listen.h"
#include "utils/paths.h"

namespace dravo::settings {
namespace {

// Guards the settings file: reads and the write-then-rename of SetConfig.
std::mutex g_file_mutex;

constexpr const char* kFfmpegExts =
    "avi,mp4,m4v,mov,mpg,mpeg,mkv,wmv,flv,rm,rmvb,asf,divx,xvid,m2v,3gp,3g2,mxf,roq,nsv,dat,mts,m2t,"
    "m2ts,ts,m2p,mp2p,m2ts,m2t,m2p,m4s,m4p,m4v,m4a,m4b";

// Every key of the file, once, in file order. `v` is a Reader or a Writer; `c` a Config or a
// const Config.
template <class V, class C>
void VisitConfig(V& v, C& c) {
  v.Section("mysql", [&] {
    v("user", c.mysql.user);
    v("host", c.mysql.host);
    v("password", c.mysql.password);
    v("port", c.mysql.port);
    v("name", c.mysql.name);
  });
  v("port", c.port);
  v.Listen();
  v("passwordkey", c.passwordkey);
  v("auth_admin_user", c.auth_admin_user);
  v.Section("domain", [&] {
    v("description", c.domain.description);
    v("icp", c.domain.icp);
    v("url", c.domain.url);
    v("keywords", c.domain.keywords);
    v("title", c.domain.title);
  });
  v.Section("redis", [&] {
    v("host", c.redis.host);
    v("password", c.redis.password);
  });
  v.Section("office", [&] {
    v("view_type", c.office.view_type);
    v("token", c.office.token);
    v("view_url", c.office.view_url);
  });
  v.Section("smtp", [&] {
    v("email", c.smtp.email);
    v("host", c.smtp.host);
    v("name", c.smtp.name);
    v("pass", c.smtp.pass);
    v("port", c.smtp.port);
    v("user", c.smtp.user);
  });
  v.Section("chat", [&] {
    v("enable", c.chat.enable);
    v("type", c.chat.type);
    v("chatgpt", c.chat.chatgpt);
    v.Section("gpt", [&] {
      v("proxy", c.chat.gpt.proxy);
      v("api_url", c.chat.gpt.api_url);
      v("api_key", c.chat.gpt.api_key);
      v("model", c.chat.gpt.model);
      v("max_tokens", c.chat.gpt.max_tokens);
      v("temperature", c.chat.gpt.temperature);
      v("top_p", c.chat.gpt.top_p);
      v("frequency_penalty", c.chat.gpt.frequency_penalty);
      v("presence_penalty", c.chat.gpt.presence_penalty);
    });
  });
  v.Section("aria2", [&] {
    v("interval", c.aria2.interval);
    v("options", c.aria2.options);
    v("rpcurl", c.aria2.rpcurl);
    v("timeout", c.aria2.timeout);
    v("tmp_dir", c.aria2.tmp_dir);
    v("token", c.aria2.token);
  });
  v("reguser", c.reguser);
  v("changepasstype", c.changepasstype);
  v("timecycle", c.timecycle);
  v("sqltype", c.sqltype);
  v("cachetype", c.cachetype);
  v("version", c.version);
  v("copyright", c.copyright);
  v.List("linklist", c.linklist, [&](auto& link) {
    v("title", link.title);
    v("uri", link.uri);
  });
  v("storage_path", c.storage_path);
  v("token_expire", c.token_expire);
  v("fee_sharing", c.fee_sharing);
  v("share_scale", c.share_scale);
  v("canbuyrongliang", c.canbuyrongliang);
  v("canbuyvip", c.canbuyvip);
  v("devmode", c.devmode);
  v.Path("thumbpath", c.thumbpath);
  v.Path("tmppath", c.tmppath);
  v.Path("librarypath", c.librarypath);
  v("backgroundpath", c.backgroundpath);
  v("outputfmt", c.outputfmt);
  v.Section("thirdapp", [&] {
    v("ployid", c.thirdapp.ployid);
    v("title", c.thirdapp.title);
    v("keyid", c.thirdapp.keyid);
    v("keysecret", c.thirdapp.keysecret);
    v("addtime", c.thirdapp.addtime);
    v("status", c.thirdapp.status);
    v("leixing", c.thirdapp.leixing);
  });
  v.Section("alipay", [&] {
    v("canalipay", c.alipay.canalipay);
    v("alipay", c.alipay.alipay);
    v("dangmianfu", c.alipay.dangmianfu);
    v("appid", c.alipay.appid);
    v("publickey", c.alipay.publickey);
    v("privatekey", c.alipay.privatekey);
  });
  v.Section("wechatpay", [&] {
    v("canwechatpay", c.wechatpay.canwechatpay);
    v("appid", c.wechatpay.appid);
    v("mchid", c.wechatpay.mchid);
    v("key", c.wechatpay.key);
    v("serialnumber", c.wechatpay.serialnumber);
    v("privatekeypath", c.wechatpay.privatekeypath);
  });
  v.Section("wechatlogin", [&] {
    v("canwechatlogin", c.wechatlogin.canwechatlogin);
    v("appid", c.wechatlogin.appid);
    v("appsecret", c.wechatlogin.appsecret);
    v("authhost", c.wechatlogin.authhost);
    v("apihost", c.wechatlogin.apihost);
  });
  v.Section("workwx", [&] {
    v("canworkwxlogin", c.workwx.canworkwxlogin);
    v("appid", c.workwx.appid);
    v("agentid", c.workwx.agentid);
    v("secret", c.workwx.secret);
    v("authhost", c.workwx.authhost);
    v("apihost", c.workwx.apihost);
  });
  v.Section("yipay", [&] {
    v("enable", c.yipay.enable);
    v("url", c.yipay.url);
    v("mchid", c.yipay.mchid);
    v("key", c.yipay.key);
    v("alipay", c.yipay.alipay);
    v("wxpay", c.yipay.wxpay);
    v("qqpay", c.yipay.qqpay);
  });
  v.Section("referer", [&] {
    v("open", c.referer.open);
    v("referers", c.referer.referers);
    v("canempty", c.referer.canempty);
  });
  v.Section("ldap", [&] {
    v("enable", c.ldap.enable);
    v("default", c.ldap.default_);
    v("changepassword", c.ldap.changepassword);
    v("host", c.ldap.host);
    v("port", c.ldap.port);
    v("basedn", c.ldap.basedn);
    v("admindn", c.ldap.admindn);
    v("adminpw", c.ldap.adminpw);
    v.Section("attributes", [&] {
      v("unamekey", c.ldap.attributes.unamekey);
      v("namekey", c.ldap.attributes.namekey);
      v("emailkey", c.ldap.attributes.emailkey);
      v("mobilekey", c.ldap.attributes.mobilekey);
      v("passwordkey", c.ldap.attributes.passwordkey);
    });
  });
  v.Section("thumb", [&] {
    v.Section("libvips", [&] {
      v("enable", c.thumb.libvips.enable);
      v("path", c.thumb.libvips.path);
      v("exts", c.thumb.libvips.exts);
    });
    v.Section("ffmpeg", [&] {
      v("enable", c.thumb.ffmpeg.enable);
      v("transcode", c.thumb.ffmpeg.transcode);
      v("path", c.thumb.ffmpeg.path);
      v("exts", c.thumb.ffmpeg.exts);
      v("seek", c.thumb.ffmpeg.seek);
    });
    v.Section("office", [&] {
      v("enable", c.thumb.office.enable);
      v("path", c.thumb.office.path);
      v("exts", c.thumb.office.exts);
    });
  });
  v.Section("onedrive", [&] {
    v("personal_login", c.onedrive.personal_login);
    v("global_login", c.onedrive.global_login);
    v("china_login", c.onedrive.china_login);
    v("graph", c.onedrive.graph);
  });
  v.Section("paygateways", [&] {
    v("alipay", c.paygateways.alipay);
    v("wechatpay", c.paygateways.wechatpay);
  });
}

// A value of the wrong kind: the dotted key and the line it stands on (1-based, 0 when unknown).
struct WrongType {
  std::string key;
  int line = 0;
};

// "domain.url (第 3 行)": where a parse failed, for the person who edits the file.
std::string Where(const std::string& key, int line) {
  std::string out = key;
  if (line > 0) out += " (第 " + std::to_string(line) + " 行)";
  return out;
}

int LineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.line >= 0 ? m.line + 1 : 0;
}

// A mapping that holds one key twice is refused: yaml-cpp keeps both and every lookup finds the
// first, so a pasted second block would be ignored without a word.
void RefuseDuplicateKeys(const YAML::Node& node, const std::string& prefix) {
  if (node.IsMap()) {
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      const int line = LineOf(kv.first);
      for (const auto& [other, other_line] : seen) {
        if (other == key) {
          throw ConfigError(kConfigParseError, "重复的键 " + Where(prefix + key, line) + "，第 " +
                                                   std::to_string(other_line) + " 行已有");
        }
      }
      seen.emplace_back(key, line);
      RefuseDuplicateKeys(kv.second, prefix + key + ".");
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) RefuseDuplicateKeys(item, prefix);
  }
}

// The text of a YAML syntax error with its line.
std::string SyntaxDetail(const YAML::Exception& e) {
  std::string out = e.msg;
  if (e.mark.line >= 0) out = "第 " + std::to_string(e.mark.line + 1) + " 行: " + out;
  return out;
}

// A missing key or a null value reads as the zero value; anything else must convert.
class Reader {
 public:
  explicit Reader(YAML::Node root) { stack_.push_back(root); }

  template <class T>
  void operator()(const char* key, T& out) {
    YAML::Node n = Child(key);
    if (!n.IsDefined() || n.IsNull()) return;
    try {
      Read(n, out);
    } catch (const YAML::Exception&) {
      throw WrongType{Dotted(key), LineOf(n)};
    } catch (const WrongType&) {
      throw WrongType{Dotted(key), LineOf(n)};
    }
  }

  template <class F>
  void Section(const char* key, F&& f) {
    YAML::Node n = Child(key);
    if (n.IsDefined() && !n.IsNull() && !n.IsMap()) throw WrongType{Dotted(key), LineOf(n)};
    stack_.push_back(n);
    keys_.emplace_back(key);
    f();
    keys_.pop_back();
    stack_.pop_back();
  }

  template <class T, class F>
  void List(const char* key, std::vector<T>& out, F&& f) {
    YAML::Node n = Child(key);
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsSequence()) throw WrongType{Dotted(key), LineOf(n)};
    keys_.emplace_back(key);
    for (const auto& item : n) {
      if (!item.IsMap() && !item.IsNull()) throw WrongType{Dotted(""), LineOf(item)};
      T value{};
      stack_.push_back(item);
      f(value);
      stack_.pop_back();
      out.push_back(std::move(value));
    }
    keys_.pop_back();
  }

 private:
  YAML::Node Child(const char* key) {
    const YAML::Node& top = stack_.back();
    if (!top.IsDefined() || top.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!top.IsMap()) throw WrongType{Dotted(""), LineOf(top)};
    const YAML::Node& ctop = top;
    return ctop[key];
  }

  std::string Dotted(const char* key) const {
    std::string out;
    for (const auto& k : keys_) out += k + ".";
    out += key;
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }

  static void Read(const YAML::Node& n, std::string& out) {
    if (!n.IsScalar()) throw WrongType{};
    out = n.Scalar();
  }
  static void Read(const YAML::Node& n, std::vector<std::string>& out) {
    if (!n.IsSequence()) throw WrongType{};
    for (const auto& item : n) {
      if (item.IsNull()) {
        out.emplace_back();
        continue;
      }
      if (!item.IsScalar()) throw WrongType{};
      out.push_back(item.Scalar());
    }
  }
  template <class T>
  static void Read(const YAML::Node& n, T& out) {
    out = n.as<T>();
  }

 public:
  // The listener's keys are not members of the record (see listen.h).
  void Listen() {}
  void Path(const char* key, std::string& out) { (*this)(key, out); }

 private:
  std::vector<YAML::Node> stack_;
  std::vector<std::string> keys_;
};


// The keys that are not members of the record (the listener's settings, the WebDAV lock bounds,
// the update service), which a save keeps as the file has them and writes with their defaults
// where the file lacks them, so that the file always holds every key.
YAML::Node OutsideRecordDefaults() {
  YAML::Node d(YAML::NodeType::Map);
  const ListenSettings listen;
  d["trusted_proxies"] = YAML::Node(YAML::NodeType::Sequence);
  d["trusted_proxies"].SetStyle(YAML::EmitterStyle::Flow);
  d["max_connections"] = listen.max_connections;
  d["per_address"] = listen.per_address;
  const DavLockSettings dav;
  d["webdav"]["maxlocks"] = dav.maxlocks;
  d["webdav"]["locktimeout"] = dav.locktimeout;
  d["update"]["url"] = kUpdateUrlDefault;
  d["cluster"] = ClusterSettings{}.cluster;
  return d;
}

constexpr const char* kOutsideRecordKeys[] = {"trusted_proxies", "max_connections", "per_address", "webdav",
                                              "update", "cluster"};

// Finds whether the file lacks a key of the record (a file from before a key was added, or one a
// person wrote by hand).
class KeyProbe {
 public:
  explicit KeyProbe(YAML::Node root) { stack_.push_back(root); }
  bool missing = false;

  template <class T>
  void operator()(const char* key, T&) {
    if (!Has(key)) missing = true;
  }
  // A folder of the program folder stored as an absolute path (by an earlier version) is stored
  // again in its relative form.
  void Path(const char* key, const std::string&) {
    if (!Has(key)) {
      missing = true;
      return;
    }
    const YAML::Node n = stack_.back()[key];
    if (n.IsScalar() && utils::ProgramRelative(n.Scalar()) != n.Scalar()) missing = true;
  }
  template <class F>
  void Section(const char* key, F&& f) {
    if (!Has(key)) {
      missing = true;
      return;
    }
    const YAML::Node& top = stack_.back();
    stack_.push_back(top[key]);
    f();
    stack_.pop_back();
  }
  template <class T, class F>
  void List(const char* key, const std::vector<T>&, F&&) {
    if (!Has(key)) missing = true;
  }
  void Listen() {
    const YAML::Node defaults = OutsideRecordDefaults();
    const YAML::Node& top = stack_.back();
    for (const char* key : kOutsideRecordKeys) {
      if (!Has(key)) {
        missing = true;
        continue;
      }
      const YAML::Node n = top[key];
      const YAML::Node d = defaults[key];
      if (d.IsMap() && n.IsMap()) {
        for (const auto& kv : d) {
          if (!n[kv.first.Scalar()].IsDefined()) missing = true;
        }
      }
    }
  }

 private:
  bool Has(const char* key) const {
    const YAML::Node& top = stack_.back();
    return top.IsMap() && top[key].IsDefined();
  }
  std::vector<YAML::Node> stack_;
};

class Writer {
 public:
  // `kept`: the file as it is, whose keys outside the record are written again; null for none.
  explicit Writer(YAML::Node kept = YAML::Node()) : kept_(std::move(kept)) { out_ << YAML::BeginMap; }

  void Listen() {
    const YAML::Node defaults = OutsideRecordDefaults();
    const YAML::Node file = kept_.IsMap() ? kept_ : YAML::Node(YAML::NodeType::Map);
    for (const char* key : kOutsideRecordKeys) {
      const YAML::Node n = file[key];
      const YAML::Node d = defaults[key];
      out_ << YAML::Key << key << YAML::Value;
      if (!n.IsDefined() || n.IsNull()) {
        out_ << d;
      } else if (n.IsMap() && d.IsMap()) {
        // A section keeps its own keys and gains the missing ones.
        out_ << YAML::BeginMap;
        for (const auto& kv : n) out_ << YAML::Key << kv.first << YAML::Value << kv.second;
        for (const auto& kv : d) {
          if (!n[kv.first.Scalar()].IsDefined()) out_ << YAML::Key << kv.first << YAML::Value << kv.second;
        }
        out_ << YAML::EndMap;
      } else {
        out_ << n;
      }
    }
  }

  // A path of the program folder is written relative to it, so that a copy of the folder
  // elsewhere uses its own folders (see FillConfigDefaults).
  void Path(const char* key, const std::string& v) { (*this)(key, utils::ProgramRelative(v)); }

  void operator()(const char* key, const std::string& v) {
    out_ << YAML::Key << key << YAML::Value;
    if (v.empty()) {
      out_ << YAML::DoubleQuoted << v;
    } else {
      out_ << v;
    }
  }
  void operator()(const char* key, bool v) { out_ << YAML::Key << key << YAML::Value << v; }
  void operator()(const char* key, int64_t v) { out_ << YAML::Key << key << YAML::Value << v; }
  // The shortest text that reads back as the same float ("0.7", not "0.699999988").
  void operator()(const char* key, float v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_ << YAML::Key << key << YAML::Value << std::string(buf, res.ptr);
  }
  void operator()(const char* key, const std::vector<std::string>& v) {
    out_ << YAML::Key << key << YAML::Value;
    if (v.empty()) {
      out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginSeq;
    for (const auto& s : v) {
      if (s.empty()) {
        out_ << YAML::DoubleQuoted << s;
      } else {
        out_ << s;
      }
    }
    out_ << YAML::EndSeq;
  }

  template <class F>
  void Section(const char* key, F&& f) {
    out_ << YAML::Key << key << YAML::Value << YAML::BeginMap;
    f();
    out_ << YAML::EndMap;
  }

  template <class T, class F>
  void List(const char* key, const std::vector<T>& items, F&& f) {
    out_ << YAML::Key << key << YAML::Value;
    if (items.empty()) {
      out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginSeq;
    for (const auto& item : items) {
      out_ << YAML::BeginMap;
      f(item);
      out_ << YAML::EndMap;
    }
    out_ << YAML::EndSeq;
  }

  std::string Finish() {
    out_ << YAML::EndMap;
    if (!out_.good()) throw ConfigError(out_.GetLastError());
    return std::string(out_.c_str()) + "\n";
  }

 private:
  YAML::Node kept_;
  YAML::Emitter out_;
};

// Builds the JSON form of the record; the same keys and nesting as Writer.
class JsonWriter {
 public:
  JsonWriter() { stack_.push_back(&root_); }
  void Listen() {}
  void Path(const char* key, const std::string& v) { (*this)(key, v); }

  template <class T>
  void operator()(const char* key, const T& v) {
    (*stack_.back())[key] = v;
  }
  // The shortest decimal that reads back as the same float, as Writer writes it.
  void operator()(const char* key, float v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    (*stack_.back())[key] = std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
  }

  template <class F>
  void Section(const char* key, F&& f) {
    nlohmann::json& node = (*stack_.back())[key];
    node = nlohmann::json::object();
    stack_.push_back(&node);
    f();
    stack_.pop_back();
  }

  template <class T, class F>
  void List(const char* key, const std::vector<T>& items, F&& f) {
    nlohmann::json& list = (*stack_.back())[key];
    list = nlohmann::json::array();
    for (const auto& item : items) {
      nlohmann::json entry = nlohmann::json::object();
      stack_.push_back(&entry);
      f(item);
      stack_.pop_back();
      list.push_back(std::move(entry));
    }
  }

  nlohmann::json Finish() { return std::move(root_); }

 private:
  nlohmann::json root_ = nlohmann::json::object();
  std::vector<nlohmann::json*> stack_;
};

// Held by every writer from its read to its write (LockConfigWrites).
std::mutex g_write_mutex;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The file and the cause travel with the failure: "获取配置文件失败: <path>: Permission denied".
  if (!in) throw ConfigError(kConfigReadError, path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ConfigError(kConfigReadError, path + ": " + std::strerror(errno));
  return ss.str();
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConfigError(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string ConfigPath() { return utils::ExePath("conf/config.yaml").string(); }

Config ParseConfig(const std::string& yaml_text) {
  Config cfg;
  try {
    const YAML::Node root = YAML::Load(yaml_text);
    RefuseDuplicateKeys(root, "");
    Reader reader(root);
    VisitConfig(reader, cfg);
  } catch (const WrongType& e) {
    throw ConfigError(kConfigParseError, "键 " + Where(e.key, e.line) + " 的值类型不对");
  } catch (const YAML::Exception& e) {
    throw ConfigError(kConfigParseError, SyntaxDetail(e));
  }
  return cfg;
}

void FillConfigDefaults(Config& cfg) {
  auto text = [](std::string& s, const std::string& def) {
    if (s.empty()) s = def;
  };
  if (cfg.token_expire == 0) cfg.token_expire = 24;
  text(cfg.storage_path, "id");
  // The program's own folders, relative to the program folder in the file, read as absolute paths.
  auto folder = [](std::string& s, const char* def) {
    if (s.empty()) s = def;
    s = utils::ProgramPath(s).string();
  };
  folder(cfg.tmppath, "tmp");
  folder(cfg.thumbpath, "thumb");
  folder(cfg.librarypath, "library");
  text(cfg.outputfmt, "Markdown");
  text(cfg.chat.gpt.model, "gpt-3.5-turbo-0301");
  if (cfg.chat.gpt.max_tokens == 0) cfg.chat.gpt.max_tokens = 512;
  text(cfg.thumb.libvips.path, "vips");
  text(cfg.thumb.libvips.exts, "svg,gif,png,jpg,jpeg,webp,tif,tiff,pdf,heic,heif,avif,raw");
  text(cfg.thumb.ffmpeg.path, "ffmpeg");
  text(cfg.thumb.ffmpeg.exts, kFfmpegExts);
  text(cfg.thumb.ffmpeg.seek, "1");
  text(cfg.thumb.office.exts, "doc,docx,xls,xlsx,ppt,pptx,pdf,csv");
  text(cfg.onedrive.personal_login, "https://login.live.com");
  text(cfg.onedrive.global_login, "https://login.microsoftonline.com");
  text(cfg.onedrive.china_login, "https://login.chinacloudapi.cn");
  text(cfg.onedrive.graph, "https://graph.microsoft.com/v1.0");
  text(cfg.wechatlogin.authhost, "https://open.weixin.qq.com");
  text(cfg.wechatlogin.apihost, "https://api.weixin.qq.com");
  text(cfg.workwx.authhost, "https://open.weixin.qq.com");
  text(cfg.workwx.apihost, "https://qyapi.weixin.qq.com");
  text(cfg.paygateways.alipay, "https://openapi.alipay.com/gateway.do");
  text(cfg.paygateways.wechatpay, "https://api.mch.weixin.qq.com");
}

std::string SerializeConfig(const Config& cfg) {
  Writer writer;
  VisitConfig(writer, cfg);
  return writer.Finish();
}

nlohmann::json ConfigToJson(const Config& cfg) {
  JsonWriter writer;
  VisitConfig(writer, cfg);
  return writer.Finish();
}

namespace {

// A whole number of at least 0 under `key` of `map`; null, missing or 0 leave `out` as it is.
void ReadCount(const YAML::Node& map, const char* key, const std::string& dotted, int64_t& out) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return;
  int64_t v = 0;
  try {
    v = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    throw ConfigError(kConfigParseError, "键 " + Where(dotted, LineOf(n)) + " 应为整数");
  }
  if (v < 0) throw ConfigError(kConfigParseError, "键 " + Where(dotted, LineOf(n)) + " 不能为负数");
  if (v > 0) out = v;
}

YAML::Node LoadRoot(const std::string& yaml_text) {
  try {
    YAML::Node root = YAML::Load(yaml_text);
    if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
      throw ConfigError(kConfigParseError, "文件的顶层应为键值映射");
    }
    return root;
  } catch (const YAML::Exception& e) {
    throw ConfigError(kConfigParseError, SyntaxDetail(e));
  }
}

}  // namespace

ListenSettings ParseListenSettings(const std::string& yaml_text) {
  ListenSettings out;
  const YAML::Node root = LoadRoot(yaml_text);
  if (!root.IsDefined() || root.IsNull()) return out;
  // A single address reads as a list of one.
  if (const YAML::Node n = root["trusted_proxies"]; n.IsDefined() && !n.IsNull()) {
    if (n.IsScalar()) {
      out.trusted_proxies.push_back(n.Scalar());
    } else if (n.IsSequence()) {
      for (const auto& item : n) {
        if (!item.IsScalar()) {
          throw ConfigError(kConfigParseError, "键 " + Where("trusted_proxies", LineOf(item)) + " 应为地址列表");
        }
        out.trusted_proxies.push_back(item.Scalar());
      }
    } else {
      throw ConfigError(kConfigParseError, "键 " + Where("trusted_proxies", LineOf(n)) + " 应为地址列表");
    }
  }
  ReadCount(root, "max_connections", "max_connections", out.max_connections);
  ReadCount(root, "per_address", "per_address", out.per_address);
  return out;
}

DavLockSettings ParseDavLockSettings(const std::string& yaml_text) {
  DavLockSettings out;
  const YAML::Node root = LoadRoot(yaml_text);
  if (!root.IsDefined() || root.IsNull()) return out;
  const YAML::Node section = root["webdav"];
  if (!section.IsDefined() || section.IsNull()) return out;
  if (!section.IsMap()) throw ConfigError(kConfigParseError, "键 " + Where("webdav", LineOf(section)) + " 应为键值映射");
  ReadCount(section, "maxlocks", "webdav.maxlocks", out.maxlocks);
  ReadCount(section, "locktimeout", "webdav.locktimeout", out.locktimeout);
  return out;
}

ClusterSettings ParseClusterSettings(const std::string& yaml_text) {
  ClusterSettings out;
  const YAML::Node root = LoadRoot(yaml_text);
  if (!root.IsDefined() || root.IsNull()) return out;
  const YAML::Node n = root["cluster"];
  if (!n.IsDefined() || n.IsNull()) return out;
  try {
    out.cluster = n.as<bool>();
  } catch (const YAML::Exception&) {
    throw ConfigError(kConfigParseError, "键 " + Where("cluster", LineOf(n)) + " 应为 true 或 false");
  }
  return out;
}

ClusterSettings GetClusterSettings() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  return ParseClusterSettings(text);
}

std::string ClusterRefusal(const std::string& sqltype, const std::string& cachetype) {
  if (sqltype != "mysql" || cachetype != "redis")
    return "集群模式 (cluster: true) 需要 MySQL/MariaDB 数据库 (sqltype: mysql) 和 Redis 缓存 (cachetype: redis): "
           "本服务器的设置是 sqltype: " + (sqltype.empty() ? std::string("sqlite") : sqltype) +
           ", cachetype: " + cachetype;
  return "";
}

DavLockSettings GetDavLockSettings() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  return ParseDavLockSettings(text);
}

ListenSettings GetListenSettings() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  return ParseListenSettings(text);
}

namespace {

// The file read and parsed afresh, defaults filled.
Config ReadConfig() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  Config cfg = ParseConfig(text);
  FillConfigDefaults(cfg);
  return cfg;
}

// What identifies one version of the settings file.
struct FileStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::mutex g_fresh_mutex;
FileStamp g_fresh_stamp;
std::shared_ptr<const Config> g_fresh_copy;  // null: nothing trusted
// Changes whenever the shared copy is replaced or dropped.
std::atomic<std::uint64_t> g_fresh_version{0};

void DropFreshCopy() {
  std::lock_guard lock(g_fresh_mutex);
  g_fresh_copy.reset();
  g_fresh_version.fetch_add(1, std::memory_order_release);
}

// Each thread's own copy of the shared one, with the stamp it was taken for: a call that finds
// the file as it was costs the stat and nothing shared between threads (no lock, no reference
// count that every thread's calls would bounce between cores).
struct ThreadCopy {
  std::uint64_t dir_version = ~std::uint64_t{0};
  std::string path;
  std::uint64_t version = ~std::uint64_t{0};
  FileStamp stamp;
  std::shared_ptr<const Config> copy;
};
thread_local ThreadCopy t_copy;

}  // namespace

std::shared_ptr<const Config> FreshConfig() {
  ThreadCopy& mine = t_copy;
  if (const std::uint64_t dir = utils::ExeDirVersion(); dir != mine.dir_version) {
    mine.path = ConfigPath();
    mine.dir_version = dir;
    mine.copy.reset();
  }
  FileStamp stamp;
  stamp.path = mine.path;
  struct stat st {};
  if (::stat(stamp.path.c_str(), &st) != 0) {
    DropFreshCopy();
    mine.copy.reset();
    return std::make_shared<const Config>(ReadConfig());  // throws the reading error
  }
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::uint64_t version = g_fresh_version.load(std::memory_order_acquire);
  if (mine.copy && mine.version == version && mine.stamp == stamp) return mine.copy;
  {
    std::lock_guard lock(g_fresh_mutex);
    if (g_fresh_copy && g_fresh_stamp == stamp) {
      mine.copy = std::make_shared<const Config>(*g_fresh_copy);
      mine.stamp = stamp;
      mine.version = g_fresh_version.load(std::memory_order_relaxed);
      return mine.copy;
    }
  }
  const std::int64_t read_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  auto copy = std::make_shared<const Config>(ReadConfig());
  // The file is read after the stat, so the copy is at least as new as the stamp. A stamp less
  // than a second old may also fit a later write of the same size: such a copy is not kept.
  std::lock_guard lock(g_fresh_mutex);
  g_fresh_version.fetch_add(1, std::memory_order_release);
  if (read_at - stamp.mtime_ns >= 1000000000) {
    g_fresh_stamp = stamp;
    g_fresh_copy = copy;
    // The thread that parsed it uses the shared copy itself; the others take copies of it.
    mine.copy = copy;
    mine.stamp = stamp;
    mine.version = g_fresh_version.load(std::memory_order_relaxed);
  } else {
    g_fresh_copy.reset();
    mine.copy.reset();
  }
  return copy;
}

Config GetConfig() { return *FreshConfig(); }

namespace {

std::mutex g_relay_mutex;
std::function<void(const std::string&)> g_relay;  // under g_relay_mutex

// The write of SetConfig; the text written.
std::string WriteConfigFile(const Config& cfg) {
  DropFreshCopy();
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target = ConfigPath();
  std::lock_guard lock(g_file_mutex);
  // The listener's keys are not in the record: they are written again as the file has them.
  YAML::Node kept;
  try {
    std::ifstream in(target, std::ios::binary);
    if (in) kept = YAML::Load(in);
  } catch (const YAML::Exception&) {
    // a file that is not YAML has nothing to keep
  }
  std::string text;
  try {
    Writer writer(kept);
    VisitConfig(writer, cfg);
    text = writer.Finish();
  } catch (const ConfigError& e) {
    std::cerr << "config encode: " << e.what() << std::endl;
    throw;
  }
  try {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::string tmp = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ConfigError("open " + tmp + ": " + std::strerror(errno));
    try {
      WriteAll(fd, text);
      if (::fsync(fd) != 0) throw ConfigError(std::string("fsync: ") + std::strerror(errno));
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      throw ConfigError(std::string("close: ") + std::strerror(errno));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      std::string err = std::strerror(errno);
      ::unlink(tmp.c_str());
      throw ConfigError("rename " + tmp + ": " + err);
    }
  } catch (const ConfigError& e) {
    std::cerr << "config write: " << e.what() << std::endl;
    throw;
  }
  return text;
}

}  // namespace

void SetConfig(const Config& cfg) {
  const std::string text = WriteConfigFile(cfg);
  std::lock_guard lock(g_relay_mutex);
  if (g_relay) g_relay(text);
}

void SetSettingsRelay(std::function<void(const std::string&)> relay) {
  std::lock_guard lock(g_relay_mutex);
  g_relay = std::move(relay);
}

void ApplySiteSettings(const std::string& text) {
  Config cfg = ParseConfig(text);
  FillConfigDefaults(cfg);
  const Config own = GetConfig();
  cfg.port = own.port;
  // The schema version is what this server's own start has migrated to: a save through a
  // server still on an older version (during an update of one server after the other) does not
  // take it back.
  cfg.version = own.version;
  WriteConfigFile(cfg);
}

std::unique_lock<std::mutex> LockConfigWrites() { return std::unique_lock(g_write_mutex); }

Config UpdateConfig(const std::function<void(Config&)>& change) {
  auto lock = LockConfigWrites();
  Config cfg = GetConfig();
  change(cfg);
  SetConfig(cfg);
  return cfg;
}

bool ConfigFileComplete() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ConfigError(kConfigParseError, SyntaxDetail(e));
  }
  if (!root.IsMap()) return false;
  KeyProbe probe(root);
  const Config cfg;
  VisitConfig(probe, cfg);
  return !probe.missing;
}

bool ConfigHasKey(const std::string& key) {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  try {
    const YAML::Node root = YAML::Load(text);
    return root.IsMap() && root[key].IsDefined();
  } catch (const YAML::Exception&) {
    throw ConfigError(kConfigParseError);
  }
}

namespace {

// Collects the dotted keys of every mapping below `node` ("a.b"); lists are leaves.
void KnownKeys(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  if (!node.IsMap()) return;
  for (const auto& kv : node) {
    const std::string key = prefix + kv.first.as<std::string>();
    out.insert(key);
    KnownKeys(kv.second, key + ".", out);
  }
}

void FindUnknown(const YAML::Node& node, const std::string& prefix, const std::set<std::string>& known,
                 std::vector<UnknownKey>& out) {
  if (!node.IsMap()) return;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = prefix + kv.first.Scalar();
    if (!known.count(key)) {
      out.push_back({key, LineOf(kv.first)});
      continue;
    }
    FindUnknown(kv.second, key + ".", known, out);
  }
}

}  // namespace

std::vector<UnknownKey> UnknownConfigKeys(const std::string& yaml_text) {
  // What a save writes is what the server reads: the record with every key, and the sections
  // outside it with their defaults.
  static const std::set<std::string> known = [] {
    std::set<std::string> keys;
    KnownKeys(YAML::Load(SerializeConfig(Config{})), "", keys);
    KnownKeys(OutsideRecordDefaults(), "", keys);
    return keys;
  }();
  std::vector<UnknownKey> out;
  try {
    FindUnknown(YAML::Load(yaml_text), "", known, out);
  } catch (const YAML::Exception& e) {
    throw ConfigError(kConfigParseError, SyntaxDetail(e));
  }
  return out;
}

std::vector<UnknownKey> UnknownConfigKeys() {
  std::string text;
  {
    std::lock_guard lock(g_file_mutex);
    text = ReadWholeFile(ConfigPath());
  }
  return UnknownConfigKeys(text);
}

}  // namespace dravo::settings
