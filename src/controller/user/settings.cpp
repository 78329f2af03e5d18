/*
 * Answers the requests that show and change the configuration. The read handlers work on a copy,
 * which they strip or sanitize before it goes out. The save handlers bind the request and pass
 * Save a function that edits a freshly read Config; only the push section goes to a store of its
 * own. A refusal thrown inside that function leaves the file as it was, so a form is stored whole
 * or not at all. Since secrets go out empty, one that comes back empty means "unchanged", which
 * ties BlankSecrets to Params::Secret.
 */
#include "controller/user/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller/indexing/indexing.h"
#include "controller/user/admin.h"
#include "drive/pushmsg/pushmsg.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/context.h"
#include "settings/config.h"
#include "settings/markup.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using nlohmann::json;
using utils::HttpError;

constexpr const char* kBadParams = "参数错误";
constexpr const char* kSaveFailed = "保存失败";

// Reads, edits and writes the settings under the writers' lock; a failed read or write is logged
// and answered "保存失败". What `change` throws (a refusal) passes unchanged, nothing written.
settings::Config Save(const std::function<void(settings::Config&)>& change) {
  try {
    return settings::UpdateConfig(change);
  } catch (const settings::ConfigError& e) {
    throw HttpError(kSaveFailed, std::string("保存配置失败: ") + e.what());
  }
}

// The values of a section's "params": each must be present with its JSON type.
class Params {
 public:
  explicit Params(const json& p) : p_(p) {
    // Null, arrays and plain values are refused here, so the getters can look keys up without
    // checking again.
    if (!p_.is_object()) throw HttpError(kBadParams);
  }
  std::string Text(const char* key) const {
    const json& v = Get(key);
    if (!v.is_string()) throw HttpError(kBadParams);
    return v.get<std::string>();
  }
  bool Bool(const char* key) const {
    const json& v = Get(key);
    if (!v.is_boolean()) throw HttpError(kBadParams);
    return v.get<bool>();
  }
  // A JSON number with its fraction dropped.
  int64_t Int(const char* key) const {
    const json& v = Get(key);
    // The parser stores negative integers as signed and the others as unsigned, so -5 returns here
    // exactly, while 5 goes through the double below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    // Anything that is not a number becomes NAN and is refused by the same test as an out-of-range
    // value. 3.9 gives 3 and -3.9 gives -3.
    const double d = v.is_number() ? v.get<double>() : NAN;
    // The bound lies just under 2^63 (about 9.22e18), beyond which the cast to int64_t would be
    // undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw HttpError(kBadParams);
    return static_cast<int64_t>(d);
  }
  float Float(const char* key) const {
    const json& v = Get(key);
    if (!v.is_number()) throw HttpError(kBadParams);
    return static_cast<float>(v.get<double>());
  }
  // A secret sent empty keeps the stored value.
  void Secret(const char* key, std::string& stored) const {
    // Text runs first, so the key must be present as a string even when the stored secret is to be
    // kept.
    std::string v = Text(key);
    if (!v.empty()) stored = std::move(v);
  }

 private:
  const json& Get(const char* key) const {
    // A key present with null is found here and then fails the type check of the getter that asked
    // for it.
    auto it = p_.find(key);
    if (it == p_.end()) throw HttpError(kBadParams);
    return *it;
  }
  // Only a reference: the request body must outlive this object, as `body` does in SaveSettings.
  const json& p_;
};

void SaveCustom(settings::Config& cfg, const Params& p) {
  // Each key is required. One that is missing throws out of the change, and the fields already
  // assigned are dropped with the unsaved Config.
  cfg.domain.title = p.Text("domain_title");
  cfg.domain.url = p.Text("domain_url");
  cfg.domain.keywords = p.Text("domain_keywords");
  cfg.domain.description = p.Text("domain_description");
  cfg.domain.icp = p.Text("domain_icp");
  cfg.timecycle = p.Text("timecycle");
  cfg.reguser = p.Text("reguser");
  cfg.office.view_type = p.Text("office_view_type");
  cfg.office.view_url = p.Text("office_view_url");
  p.Secret("office_view_token", cfg.office.token);
  cfg.tmppath = p.Text("tmppath");
  cfg.thumbpath = p.Text("thumbpath");
  cfg.librarypath = p.Text("librarypath");
  cfg.backgroundpath = p.Text("backgroundpath");
  cfg.chat.enable = p.Bool("chatenable");
  cfg.chat.type = p.Int("chattype");
}

void SaveSmtp(settings::Config& cfg, const Params& p) {
  cfg.smtp.host = p.Text("host");
  cfg.smtp.port = p.Text("port");
  cfg.smtp.user = p.Text("user");
  cfg.smtp.email = p.Text("email");
  cfg.smtp.name = p.Text("name");
  p.Secret("pass", cfg.smtp.pass);
}

void SaveAria2(settings::Config& cfg, const Params& p) {
  cfg.aria2.rpcurl = p.Text("rpcurl");
  cfg.aria2.tmp_dir = p.Text("tmp_dir");
  cfg.aria2.interval = p.Text("interval");
  p.Secret("token", cfg.aria2.token);
  // Not taken from the request: each save of this section puts options and timeout back to these
  // fixed texts.
  cfg.aria2.options = "{}";
  cfg.aria2.timeout = "5";
}

void SaveChatgpt(settings::Config& cfg, const Params& p) {
  // This switch is separate from cfg.chat.enable, which belongs to the "custom" section.
  cfg.chat.chatgpt = p.Bool("enable");
  auto& gpt = cfg.chat.gpt;
  gpt.api_url = p.Text("api_url");
  gpt.model = p.Text("model");
  gpt.proxy = p.Text("proxy");
  p.Secret("api_key", gpt.api_key);
  gpt.max_tokens = p.Int("max_tokens");
  gpt.temperature = p.Float("temperature");
  gpt.top_p = p.Float("top_p");
  gpt.frequency_penalty = p.Float("frequency_penalty");
  gpt.presence_penalty = p.Float("presence_penalty");
}

// Decoding of the "thumb" section: absent or null keys stay false or empty; a value of another
// JSON type fails.
struct NotThumb {};
const json* Member(const json& j, const char* key) {
  // A null parent counts as one without members, so the null that Sub returns for an absent
  // section can be passed straight to Take.
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw NotThumb{};
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
void Take(const json& j, const char* key, bool& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_boolean()) throw NotThumb{};
    out = v->get<bool>();
  }
}
void Take(const json& j, const char* key, std::string& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) throw NotThumb{};
    out = v->get<std::string>();
  }
}
const json& Sub(const json& j, const char* key) {
  // Static, because the function returns a reference to it when the section is absent.
  static const json null;
  const json* v = Member(j, key);
  return v ? *v : null;
}

settings::ThumbConfig DecodeThumb(const json& p) {
  // Starts from defaults, not from the stored values. The result replaces cfg.thumb whole, so a
  // key left out of the request resets its setting.
  settings::ThumbConfig t;
  const json& vips = Sub(p, "libvips");
  Take(vips, "enable", t.libvips.enable);
  Take(vips, "path", t.libvips.path);
  Take(vips, "exts", t.libvips.exts);
  const json& ff = Sub(p, "ffmpeg");
  Take(ff, "enable", t.ffmpeg.enable);
  Take(ff, "transcode", t.ffmpeg.transcode);
  Take(ff, "path", t.ffmpeg.path);
  Take(ff, "exts", t.ffmpeg.exts);
  Take(ff, "seek", t.ffmpeg.seek);
  const json& office = Sub(p, "office");
  Take(office, "enable", t.office.enable);
  Take(office, "path", t.office.path);
  Take(office, "exts", t.office.exts);
  return t;
}

// The secrets of the settings file go out empty: the write-only list.
void BlankSecrets(settings::Config& cfg) {
  // ConfigToJson is given the whole Config afterwards, so a secret added to Config must be cleared
  // here too or it goes out with the answer.
  cfg.passwordkey.clear();
  cfg.auth_admin_user.clear();
  // These sections are reset as a whole, so their non-secret fields also go out with default
  // values.
  cfg.mysql = {};
  cfg.redis = {};
  cfg.alipay = {};
  cfg.wechatpay = {};
  cfg.wechatlogin = {};
  cfg.thirdapp = {};
  cfg.smtp.pass.clear();
  cfg.office.token.clear();
  cfg.chat.gpt.api_key.clear();
  cfg.aria2.token.clear();
  cfg.workwx.secret.clear();
  cfg.yipay.key.clear();
  cfg.ldap.adminpw.clear();
}

// The request of the site page and of the anti-hotlink rules.
struct SaveSetReq {
  // Both ZarnSaveSet and ZarnSaveReferer bind this type, and each stores only its own part of the
  // fields.
  std::string storage_path;
  int64_t token_expire = 0;
  bool fee_sharing = false;
  int64_t share_scale = 0;
  bool canbuyrongliang = false;
  bool canbuyvip = false;
  bool open = false;
  std::vector<std::string> referers;
  bool canempty = false;
  int64_t changepasstype = 0;
};

template <class T>
void Field(const json& j, const char* key, T& out) {
  // An absent or null key leaves `out` at the default set in SaveSetReq.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw json::type_error::create(302, std::string(key) + " must be a boolean", &j);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Without this test the library would turn 72.5 into 72 silently; here a fraction is an error,
    // unlike in Params::Int.
    if (!it->is_number_integer()) throw json::type_error::create(302, std::string(key) + " must be an integer", &j);
  }
  out = it->get<T>();
}

// The json library finds this function through the argument's type, so it has to stay in the same
// namespace as SaveSetReq.
void from_json(const json& j, SaveSetReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  Field(j, "storage_path", r.storage_path);
  Field(j, "token_expire", r.token_expire);
  Field(j, "fee_sharing", r.fee_sharing);
  Field(j, "share_scale", r.share_scale);
  Field(j, "canbuyrongliang", r.canbuyrongliang);
  Field(j, "canbuyvip", r.canbuyvip);
  Field(j, "open", r.open);
  Field(j, "referers", r.referers);
  Field(j, "canempty", r.canempty);
  Field(j, "changepasstype", r.changepasstype);
}

bool AssetExists(const char* name) { return utils::FileExist(utils::ExePath("assets").append(name).string()); }

}  // namespace

bool AcceptableProgram(const std::string& value) {
  if (value.empty()) return true;
  if (value.front() == '/') {
    // Unsigned, so that the bytes of non-ASCII names (0x80 and up) do not compare as negative and
    // get refused as control characters. Spaces are allowed in an absolute path.
    for (unsigned char ch : value) {
      if (ch < 0x20 || ch == 0x7f) return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file passes. The regular-file test
    // is needed because X_OK also succeeds on directories that may be searched.
    return ::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(value.c_str(), X_OK) == 0;
  }
  // A leading "-" could be read as an option, and "." and ".." would pass the character test
  // below.
  if (value.front() == '-' || value == "." || value == "..") return false;
  for (unsigned char ch : value) {
    // "ffmpeg-6.1" passes; "ffmpeg -y" fails on the space and "bin/ffmpeg" on the slash, so
    // relative paths are refused.
    if (!std::isalnum(ch) && ch != '.' && ch != '_' && ch != '+' && ch != '-') return false;
  }
  return true;
}

void GetSettings(router::Context& c) {
  // A copy of its own, so blanking the secrets changes only this answer.
  settings::Config cfg = settings::GetConfig();
  BlankSecrets(cfg);
  c.Envelope(1, "获取成功", settings::ConfigToJson(cfg));
}

void SaveSettings(router::Context& c) {
  json body;
  router::BindBody(c, true, [&](const json& j) {
    if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
    // Copied out of the callback because the iterators and the Params below point into it until
    // the handler ends.
    body = j;
  });
  auto leixing = body.find("leixing");
  auto params = body.find("params");
  if (leixing == body.end() || params == body.end() || !leixing->is_string() ||
      leixing->get_ref<const std::string&>().empty()) {
    throw HttpError(kBadParams);
  }
  const std::string section = leixing->get<std::string>();
  if (section == "thumb") {
    settings::ThumbConfig thumb;
    try {
      thumb = DecodeThumb(*params);
    } catch (const NotThumb&) {
      // A wrong type in this section answers "保存失败", whereas the other sections answer "参数错误".
      throw HttpError(kSaveFailed);
    }
    // The tool paths are run as programs: a name or an existing executable, nothing else.
    if (!AcceptableProgram(thumb.libvips.path) || !AcceptableProgram(thumb.ffmpeg.path)) {
      DLOG_INFO("savesetting: a thumbnail tool path that is no program name nor executable was refused");
      throw HttpError(kBadParams);
    }
    Save([&](settings::Config& cfg) { cfg.thumb = thumb; });
  } else if (section == "custom") {
    Params p(*params);
    bool rescheduled = false;
    Save([&](settings::Config& cfg) {
      // Compared inside the change, against the value just read under the lock, so a concurrent
      // save cannot make the comparison stale.
      const std::string before = cfg.timecycle;
      SaveCustom(cfg, p);
      rescheduled = before != cfg.timecycle;
    });
    // Runs after Save has returned, so the new timecycle is already written; a failed save throws
    // before reaching this line.
    if (rescheduled) indexing::CronLocalSaomiao();
  } else if (section == "smtp") {
    Params p(*params);
    Save([&](settings::Config& cfg) { SaveSmtp(cfg, p); });
  } else if (section == "aria2") {
    Params p(*params);
    Save([&](settings::Config& cfg) { SaveAria2(cfg, p); });
  } else if (section == "push") {
    // The relay's settings live in a file of their own and are never shown again.
    Params p(*params);
    // Read first, so that an empty token in the request keeps the one already stored.
    auto relay = drive::pushmsg::ReadSettings();
    relay.url = p.Text("url");
    p.Secret("token", relay.token);
    // A returned value is the error text; an empty result means the settings were saved.
    if (auto err = drive::pushmsg::SaveSettings(relay)) throw HttpError(kSaveFailed, *err);
  } else if (section == "chatgpt") {
    Params p(*params);
    Save([&](settings::Config& cfg) { SaveChatgpt(cfg, p); });
  } else {
    throw HttpError(kBadParams);
  }
  c.Envelope(1, "保存成功");
}

void ZarnGetSet(router::Context& c) {
  settings::Config cfg = settings::GetConfig();
  // Made an array explicitly, so that no links give [] and not null.
  json links = json::array();
  for (const auto& l : cfg.linklist) {
    const auto safe = settings::SafeLink(l);
    links.push_back({{"title", safe.title}, {"uri", safe.uri}});
  }
  // Markup and links are cleaned as they go out; the stored text stays as it was entered.
  json data = {{"copyright", settings::SanitizeMarkup(cfg.copyright)},
               {"linklist", links},
               {"storage_path", cfg.storage_path},
               {"token_expire", cfg.token_expire},
               {"fee_sharing", cfg.fee_sharing},
               {"share_scale", cfg.share_scale},
               {"canbuyrongliang", cfg.canbuyrongliang},
               {"canbuyvip", cfg.canbuyvip},
               {"referer",
                {{"open", cfg.referer.open}, {"referers", cfg.referer.referers}, {"canempty", cfg.referer.canempty}}},
               {"changepasstype", cfg.changepasstype}};
  json diypic = {{"loginlogo", AssetExists("loginlogo.png")},
                 {"logobig", AssetExists("logobig.png")},
                 {"logomin", AssetExists("logomin.png")},
                 {"favicon", AssetExists("favicon.ico")}};
  // Built by hand because "diypic" stands beside "data" in the answer, not inside it.
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"diypic", diypic}});
}

void ZarnSaveSet(router::Context& c) {
  auto req = admin::BindStrictAs<SaveSetReq>(c, "绑定数据失败");
  if (utils::IsEmail(req.storage_path)) throw HttpError(kBadParams);
  // Zero stands for an absent key, a null and a sent 0 alike, so a request without token_expire
  // and share_scale stores 72 and 80.
  if (req.token_expire == 0) req.token_expire = 72;
  if (req.share_scale == 0) req.share_scale = 80;
  Save([&](settings::Config& cfg) {
    // The referer rules are left alone, even if the request carries them.
    cfg.storage_path = req.storage_path;
    cfg.token_expire = req.token_expire;
    cfg.fee_sharing = req.fee_sharing;
    cfg.share_scale = req.share_scale;
    cfg.canbuyrongliang = req.canbuyrongliang;
    cfg.canbuyvip = req.canbuyvip;
    cfg.changepasstype = req.changepasstype;
  });
  c.Envelope(1, "保存成功");
}

void ZarnSaveReferer(router::Context& c) {
  auto req = admin::BindStrictAs<SaveSetReq>(c, "绑定数据失败");
  Save([&](settings::Config& cfg) {
    // Replaces all three rules: a request without "referers" stores an empty list, and an absent
    // switch is stored as false.
    cfg.referer.open = req.open;
    cfg.referer.referers = req.referers;
    cfg.referer.canempty = req.canempty;
  });
  c.Envelope(1, "保存成功");
}

}  // namespace dravo::controller::user
