/*
 * Maps each record's members to JSON keys and result columns and builds the conversions the record
 * headers declare from those lists. A to_json call runs WriteJson, which passes a writer to Visit;
 * Visit hands it the fields in turn, and the member's type and flags decide the output form.
 * from_json and FromRow take the same path with a reader. Ploy, Drive and Library add one step
 * after the row is read: a relative local folder is made absolute. AppendJson writes text without
 * a JSON document, which works because Visit reports the same fields in the same order on each
 * run.
 */
#include "models/models.h"
#include "models/ordered.h"

#include <nlohmann/json.hpp>

#include "models/record_io.h"

#include "utils/paths.h"

#include <concepts>

namespace dravo::models {

// The constraint does two jobs. It tells this overload from the others, whose parameters look the
// same, and remove_const_t lets one list serve a const record being written and a mutable one
// being read. Each call gives the JSON key, the result column (nullptr when no column fills the
// member), the member and the flags.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, PolyOption>
void Visit(R& r, V&& v) {
  // These three have no kOmit and stay in the JSON at zero or empty. The order of the lines is
  // also the key order of the nlohmann::ordered_json form, so moving one changes that output.
  v("def", "def", r.def, 0);
  v("capacity", "capacity", r.capacity, 0);
  v("unit", "unit", r.unit, 0);
  // From here down an empty value drops its key. Reading such JSON into a record that already has
  // a token leaves the old token in place, because a missing key is skipped.
  v("token", "token", r.token, kOmit);
  v("file_type", "file_type", r.file_type, kOmit);
  v("mimetype", "mimetype", r.mimetype, kOmit);
  v("od_redirect", "od_redirect", r.od_redirect, kOmit);
  v("od_proxy", "od_proxy", r.od_proxy, kOmit);
  v("od_driver", "od_driver", r.od_driver, kOmit);
  v("region", "region", r.region, kOmit);
  v("server_side_endpoint", "server_side_endpoint", r.server_side_endpoint, kOmit);
}

// All eight keys are written whatever their values; a default record gives temperature 0.0 and
// enable_temperature false instead of an empty object.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmModelOptions>
void Visit(R& r, V&& v) {
  v("temperature", "temperature", r.temperature, 0);
  v("top_p", "top_p", r.top_p, 0);
  v("frequency_penalty", "frequency_penalty", r.frequency_penalty, 0);
  v("presence_penalty", "presence_penalty", r.presence_penalty, 0);
  // An integer without kText has to arrive as a JSON number: 4096 is accepted, the string "4096"
  // throws nlohmann's type_error.
  v("max_tokens", "max_tokens", r.max_tokens, 0);
  v("historylen", "historylen", r.historylen, 0);
  // When reading JSON, true and false are accepted here and a 1 throws. A row is looser, since a
  // non-zero integer becomes true.
  v("enable_top_p", "enable_top_p", r.enable_top_p, 0);
  v("enable_temperature", "enable_temperature", r.enable_temperature, 0);
}

// Zeros disappear from the output: prompt_tokens 120 with the other counters at 0 gives
// {"prompt_tokens":120}, and an all-zero record gives {}.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmMetrics>
void Visit(R& r, V&& v) {
  v("prompt_tokens", "prompt_tokens", r.prompt_tokens, kOmit);
  v("completion_tokens", "completion_tokens", r.completion_tokens, kOmit);
  v("time_completion_millsec", "time_completion_millsec", r.time_completion_millsec, kOmit);
  v("time_first_token_millsec", "time_first_token_millsec", r.time_first_token_millsec, kOmit);
  v("time_thinking_millsec", "time_thinking_millsec", r.time_thinking_millsec, kOmit);
}

// JSON input may give a price as 3 or 3.0, both read as the same double; it is written back as
// 3.0.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmModelPrice>
void Visit(R& r, V&& v) {
  v("input_per_million_tokens", "input_per_million_tokens", r.input_per_million_tokens, 0);
  v("output_per_million_tokens", "output_per_million_tokens", r.output_per_million_tokens, 0);
  v("currencySymbol", "currencySymbol", r.currencySymbol, 0);
}

// The four keys are present in the JSON whatever the members hold. from_json skips absent or null
// keys, so partial input changes the members it names and nothing else.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Backup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("version", "version", r.version, 0);
  v("sqltype", "sqltype", r.sqltype, 0);
}

// A missing key is not an error when reading: input without `verify` or `type` leaves those
// members as they were, so the record alone does not show that they were missing.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Login>
void Visit(R& r, V&& v) {
  v("username", "username", r.username, 0);
  v("password", "password", r.password, 0);
  v("deviceid", "deviceid", r.deviceid, 0);
  v("devicename", "devicename", r.devicename, 0);
  v("devicearch", "devicearch", r.devicearch, 0);
  v("verify", "verify", r.verify, 0);
  v("type", "type", r.type, 0);
}

// Login's keys without `type` and with `codekey`. The two lists are independent, so a key that
// both kinds of input should accept needs a line in each.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, BindLogin>
void Visit(R& r, V&& v) {
  v("username", "username", r.username, 0);
  v("password", "password", r.password, 0);
  v("codekey", "codekey", r.codekey, 0);
  v("deviceid", "deviceid", r.deviceid, 0);
  v("devicename", "devicename", r.devicename, 0);
  v("devicearch", "devicearch", r.devicearch, 0);
  v("verify", "verify", r.verify, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Users>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("workwxuserid", "workwxuserid", r.workwxuserid, kOmit);
  v("username", "username", r.username, 0);
  v("nickname", "nickname", r.nickname, 0);
  v("email", "email", r.email, 0);
  v("mobile", "mobile", r.mobile, 0);
  // The key vanishes once the member is empty, so blanking the member before the conversion keeps
  // it out of the output. A row that includes the `password` column fills the member.
  v("password", "password", r.password, kOmit);
  v("avatar", "avatar", r.avatar, 0);
  v("regtime", "regtime", r.regtime, 0);
  v("lastlogintime", "lastlogintime", r.lastlogintime, 0);
  v("status", "status", r.status, 0);
  v("login", "login", r.login, 0);
  v("amount", "amount", r.amount, 0);
  v("twofa", "twofa", r.twofa, kOmit);
  v("twofatoken", "twofatoken", r.twofatoken, kOmit);
  v("bankname", "bankname", r.bankname, kOmit);
  v("account", "account", r.account, kOmit);
  // No column fills it, so FromRow leaves it alone; code that needs the ids sets them after the
  // row is read, and while empty the key is left out.
  v("groupids", nullptr, r.groupids, kOmit);
  v("groupname", "groupname", r.groupname, 0);
  v("localcapacity", "localcapacity", r.localcapacity, 0);
  v("capacity", "capacity", r.capacity, 0);
  v("isvip", "isvip", r.isvip, 0);
  v("expire", "expire", r.expire, 0);
  v("ployid", "ployid", r.ployid, kOmit);
  v("unit", "unit", r.unit, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, AuthGroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("pid", "pid", r.pid, 0);
  v("title", "title", r.title, 0);
  v("status", "status", r.status, 0);
  v("rules", "rules", r.rules, 0);
  v("level", "level", r.level, 0);
  v("path", "path", r.path, 0);
  // The row reader skips a member without a column, so FromRow attaches no children; they have to
  // be set afterwards, for example by following `pid`.
  v("children", nullptr, r.children, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, AuthRule>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("pid", "pid", r.pid, 0);
  v("title", "title", r.title, 0);
  v("backpath", "backpath", r.backpath, 0);
  v("frontpath", "frontpath", r.frontpath, 0);
  v("status", "status", r.status, 0);
  // Carried as plain data: the order of a rule list comes from AuthList, which puts higher values
  // first and breaks ties by id.
  v("sort", "sort", r.sort, 0);
  v("isshow", "isshow", r.isshow, 0);
  v("icon", "icon", r.icon, 0);
  v("onselect", "onselect", r.onselect, 0);
  v("children", nullptr, r.children, 0);
  v("key", "key", r.key, 0);
  v("level", "level", r.level, 0);
}

// Columns are matched by name, not by position: a result that returns the file's id under a name
// other than `fileid` leaves that member unchanged and raises no error.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, AuthFolder>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("auth", "auth", r.auth, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Device>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("deviceid", "deviceid", r.deviceid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("name", "name", r.name, 0);
  v("leixing", "leixing", r.leixing, 0);
  v("arch", "arch", r.arch, 0);
  v("lasttime", "lasttime", r.lasttime, 0);
}

// Types are checked on the way in from JSON: a number sent for a text member throws, whereas an
// unknown extra key is ignored.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, UserLdap>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("uname", "uname", r.uname, 0);
  v("email", "email", r.email, 0);
  v("dn", "dn", r.dn, 0);
  v("addtime", "addtime", r.addtime, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Ploy>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("title", "title", r.title, 0);
  // FromRow compares this with "local" to decide whether `path` needs resolving, so a query that
  // selects `path` should select `name` as well.
  v("name", "name", r.name, 0);
  v("status", "status", r.status, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("path", "path", r.path, 0);
  v("endpoint", "endpoint", r.endpoint, 0);
  v("accesskeyid", "accesskeyid", r.accesskeyid, 0);
  v("accesskeysecret", "accesskeysecret", r.accesskeysecret, 0);
  v("bucket", "bucket", r.bucket, 0);
  v("domain", "domain", r.domain, 0);
  v("alc", "alc", r.alc, 0);
  v("options", "options", r.options, 0);
  // This key and the next two appear only when set; Drive writes its odredirect and oddriver
  // unconditionally, so the two outputs differ for the same empty value.
  v("odredirect", "odredirect", r.odredirect, kOmit);
  v("oddriver", "oddriver", r.oddriver, kOmit);
  v("onedrivetype", "onedrivetype", r.onedrivetype, kOmit);
  // Has no column: FromRow fills the `options` text, and the parsed form has to be set separately
  // before the record is written.
  v("optionsfmt", nullptr, r.optionsfmt, 0);
  v("region", "region", r.region, 0);
  v("thumb", "thumb", r.thumb, 0);
  v("forcepathstyle", "forcepathstyle", r.forcepathstyle, 0);
  v("disablessl", "disablessl", r.disablessl, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Drive>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("username", "username", r.username, 0);
  v("ployid", "ployid", r.ployid, 0);
  v("ployname", "ployname", r.ployname, 0);
  v("name", "name", r.name, 0);
  v("type", "type", r.type, 0);
  v("path", "path", r.path, 0);
  v("addby", "addby", r.addby, 0);
  v("capacity", "capacity", r.capacity, 0);
  v("addition", "addition", r.addition, 0);
  v("used", "used", r.used, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("def", "def", r.def, 0);
  v("region", "region", r.region, 0);
  v("endpoint", "endpoint", r.endpoint, 0);
  v("accesskeyid", "accesskeyid", r.accesskeyid, 0);
  v("accesskeysecret", "accesskeysecret", r.accesskeysecret, 0);
  v("bucket", "bucket", r.bucket, 0);
  v("domain", "domain", r.domain, 0);
  v("alc", "alc", r.alc, 0);
  v("thumb", "thumb", r.thumb, 0);
  v("odredirect", "odredirect", r.odredirect, 0);
  v("oddriver", "oddriver", r.oddriver, 0);
  // A row cannot fill this member, as it has no column; its key is written even when the member is
  // empty.
  v("expired", nullptr, r.expired, 0);
  v("forcepathstyle", "forcepathstyle", r.forcepathstyle, kOmit);
  v("disablessl", "disablessl", r.disablessl, kOmit);
}

// Also drives AppendJson, which sorts the keys once and then matches field texts to them by their
// position in this list. A call to v must therefore never depend on the record's values; a field
// to be left out is marked kOmit instead.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Files>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  // kOmit is tested on the number before kText turns it into a string: uid 7 becomes "7", and uid
  // 0 is left out instead of becoming "0".
  v("uid", "uid", r.uid, kOmit | kText);
  v("drive_id", "drive_id", r.drive_id, kOmit | kText);
  v("file_id", "file_id", r.file_id, kOmit);
  v("p_file_id", "p_file_id", r.p_file_id, kOmit);
  v("name", "name", r.name, kOmit);
  v("file_extension", "file_extension", r.file_extension, kOmit);
  v("addtime", "addtime", r.addtime, kOmit | kText);
  v("updatetime", "updatetime", r.updatetime, kOmit | kText);
  v("status", "status", r.status, kOmit | kText);
  v("category", "category", r.category, kOmit);
  v("content_hash", "content_hash", r.content_hash, kOmit);
  v("content_hash_name", "content_hash_name", r.content_hash_name, kOmit);
  v("content_type", "content_type", r.content_type, kOmit);
  v("download_url", "download_url", r.download_url, kOmit);
  // Kept at 0, so an empty file still shows its size; it goes out as a JSON number, while Share
  // sends its size as a string.
  v("size", "size", r.size, 0);
  v("thumbnail", "thumbnail", r.thumbnail, kOmit);
  v("type", "type", r.type, kOmit);
  v("url", "url", r.url, kOmit);
  v("labels", "labels", r.labels, kOmit);
  v("path", "path", r.path, kOmit);
  v("deep", "deep", r.deep, kOmit);
  // This and the next three keys are present at zero too; most of the other fields here disappear
  // when empty.
  v("special", "special", r.special, 0);
  // The member has a trailing underscore because `public` is a C++ keyword; the key and the column
  // use the plain word.
  v("public", "public", r.public_, 0);
  v("share", "share", r.share, 0);
  v("favorite", "favorite", r.favorite, 0);
  v("object", "object", r.object, kOmit);
  v("libid", "libid", r.libid, kOmit | kText);
  v("uname", "uname", r.uname, kOmit);
  v("libname", "libname", r.libname, kOmit);
  v("objectid", "objectid", r.objectid, kOmit);
  v("cover", "cover", r.cover, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Webdav>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  // The key is upper case while the column is not. JSON input with a lower-case `uid` is ignored,
  // because keys are matched with case, and in sorted output "UID" comes first since capitals
  // order before small letters.
  v("UID", "uid", r.uid, 0);
  v("driveid", "driveid", r.driveid, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("path", "path", r.path, 0);
  v("password", "password", r.password, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("name", "name", r.name, 0);
  v("drivename", "drivename", r.drivename, 0);
  v("drivetype", "drivetype", r.drivetype, 0);
  v("webdavpath", "webdavpath", r.webdavpath, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Share>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  // kText without kOmit: 0 is written as the string "0" and the key is never absent. The same
  // holds for drive_id and size below.
  v("libid", "libid", r.libid, kText);
  v("drive_id", "drive_id", r.drive_id, kText);
  v("share_id", "share_id", r.share_id, 0);
  v("file_id", "file_id", r.file_id, 0);
  v("userid", "userid", r.userid, 0);
  v("groupid", "groupid", r.groupid, 0);
  v("paydownload", "paydownload", r.paydownload, 0);
  v("amount", "amount", r.amount, 0);
  v("downlimit", "downlimit", r.downlimit, 0);
  v("canpreview", "canpreview", r.canpreview, 0);
  v("sharetime", "sharetime", r.sharetime, 0);
  // Unix seconds, with 0 for a share without an end, as ShareLive reads it. The 0 is written, not
  // dropped, so clients can see it.
  v("endtime", "endtime", r.endtime, 0);
  v("youxiaoqi", "youxiaoqi", r.youxiaoqi, 0);
  v("linkshare", "linkshare", r.linkshare, 0);
  v("passcode", "passcode", r.passcode, 0);
  v("useuser", "useuser", r.useuser, 0);
  v("usegroup", "usegroup", r.usegroup, 0);
  v("hasview", "hasview", r.hasview, 0);
  v("hasdown", "hasdown", r.hasdown, 0);
  v("libname", "libname", r.libname, 0);
  v("p_file_id", "p_file_id", r.p_file_id, 0);
  v("name", "name", r.name, 0);
  v("size", "size", r.size, kText);
  v("type", "type", r.type, 0);
  v("category", "category", r.category, 0);
  v("object", "object", r.object, 0);
  v("file_extension", "file_extension", r.file_extension, 0);
  v("content_hash", "content_hash", r.content_hash, 0);
  v("username", "username", r.username, kOmit);
  v("groupname", "groupname", r.groupname, kOmit);
  v("drivename", "drivename", r.drivename, kOmit);
  v("ployid", "ployid", r.ployid, 0);
  v("ployname", "ployname", r.ployname, 0);
  v("ploytype", "ploytype", r.ploytype, 0);
  v("cover", "cover", r.cover, 0);
  v("thumbnail", "thumbnail", r.thumbnail, 0);
  v("fpath", "fpath", r.fpath, 0);
  // Neither this nor `users` has a column, so both are set by code after the row is read; `userid`
  // and `groupid` above come from the row itself.
  v("groups", nullptr, r.groups, 0);
  v("users", nullptr, r.users, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Report>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  v("fileid", "fileid", r.fileid, 0);
  // A string in the output, 0 included: shareid 0 gives "0", whereas uid 0 above removes its key.
  v("shareid", "shareid", r.shareid, kText);
  v("leixing", "leixing", r.leixing, kOmit);
  v("content", "content", r.content, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("status", "status", r.status, 0);
  v("username", "username", r.username, kOmit);
  v("filename", "filename", r.filename, 0);
  v("filetype", "filetype", r.filetype, 0);
  v("category", "category", r.category, 0);
  v("file_extension", "file_extension", r.file_extension, 0);
  v("size", "size", r.size, 0);
  v("libid", "libid", r.libid, kText);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Library>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  v("name", "name", r.name, kOmit);
  v("path", "path", r.path, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("status", "status", r.status, kOmit);
  v("ployid", "ployid", r.ployid, 0);
  v("type", "type", r.type, 0);
  v("mname", "mname", r.mname, 0);
  v("ployname", "ployname", r.ployname, 0);
  // The permission keys from here to candownloadfile carry no kOmit, so a refusal is visible as a
  // value rather than as a missing key.
  v("cansetauth", "cansetauth", r.cansetauth, 0);
  v("candelete", "candelete", r.candelete, 0);
  v("canupdate", "canupdate", r.canupdate, 0);
  v("cansaomiao", "cansaomiao", r.cansaomiao, 0);
  v("canmove", "canmove", r.canmove, 0);
  v("canuploadfile", "canuploadfile", r.canuploadfile, 0);
  v("cancreatefolder", "cancreatefolder", r.cancreatefolder, 0);
  v("canrenamefile", "canrenamefile", r.canrenamefile, 0);
  v("candeletefile", "candeletefile", r.candeletefile, 0);
  v("candownloadfile", "candownloadfile", r.candownloadfile, 0);
  v("publicalc", "publicalc", r.publicalc, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LibAuth>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("libid", "libid", r.libid, 0);
  // Both uid and groupid are written even at 0, so an entry that names only one of them still
  // shows the other as 0.
  v("uid", "uid", r.uid, 0);
  v("groupid", "groupid", r.groupid, 0);
  v("addtime", "addtime", r.addtime, kOmit);
  v("auth", "auth", r.auth, 0);
  v("uname", "uname", r.uname, kOmit);
  v("avatar", "avatar", r.avatar, 0);
  v("groupname", "groupname", r.groupname, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Album>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, kOmit | kText);
  v("drive_id", "drive_id", r.drive_id, kOmit | kText);
  v("deviceid", "deviceid", r.deviceid, 0);
  v("file_id", "file_id", r.file_id, kOmit);
  v("cover", "cover", r.cover, kOmit);
  v("path", "path", r.path, kOmit);
  v("name", "name", r.name, 0);
  v("extension", "extension", r.extension, 0);
  v("filehash", "filehash", r.filehash, kOmit);
  v("videoDuration", "videoDuration", r.videoDuration, 0);
  // Written as a string, "0" included. Text keeps the digits exact for readers that hold numbers
  // as doubles, which represent all integers exactly only up to 2^53.
  v("resourceSize", "resourceSize", r.resourceSize, kText);
  v("thumbPath", "thumbPath", r.thumbPath, 0);
  v("originalPath", "originalPath", r.originalPath, 0);
  // Read back with strtoll when it comes as a string: "1700000000" gives the number, "12x" gives
  // 12 and "abc" gives 0, with no error raised.
  v("creationDate", "creationDate", r.creationDate, kText);
  v("resourceType", "resourceType", r.resourceType, 0);
  v("localIdentifier", "localIdentifier", r.localIdentifier, 0);
  v("backup", "backup", r.backup, 0);
  v("status", "status", r.status, kOmit);
  v("leixing", "leixing", r.leixing, kOmit);
  v("pfileid", "pfileid", r.pfileid, kOmit);
}

// `path` is plain text here: the folder resolution applied to Ploy, Drive and Library paths does
// not touch it.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, AlbumGroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("pid", "pid", r.pid, 0);
  v("uid", "uid", r.uid, 0);
  v("title", "title", r.title, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("sort", "sort", r.sort, 0);
  v("path", "path", r.path, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Tuchuang>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("title", "title", r.title, 0);
  v("driveid", "driveid", r.driveid, 0);
  v("folderid", "folderid", r.folderid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("def", "def", r.def, 0);
  v("drivename", "drivename", r.drivename, kOmit);
  v("foldername", "foldername", r.foldername, 0);
  // Three states survive: NULL in the column becomes JSON null, an empty string stays "", and text
  // is copied. JSON null on input leaves the member as it was rather than clearing it.
  v("folderpath", "folderpath", r.folderpath, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, TuchuangFile>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("tcid", "tcid", r.tcid, 0);
  v("sn", "sn", r.sn, 0);
  v("file_id", "file_id", r.file_id, 0);
  v("name", "name", r.name, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("hasview", "hasview", r.hasview, 0);
}

// Lists AlbumGroup's keys in another order, which does not show: nlohmann::json sorts them, so
// both give addtime, id, path, pid, sort, title, uid.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, TuchuangGroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("pid", "pid", r.pid, 0);
  v("title", "title", r.title, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("sort", "sort", r.sort, 0);
  v("path", "path", r.path, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Download>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("driveid", "driveid", r.driveid, kText);
  v("status", "status", r.status, 0);
  v("type", "type", r.type, 0);
  v("src", "src", r.src, 0);
  v("totalsize", "totalsize", r.totalsize, 0);
  v("downloadedsize", "downloadedsize", r.downloadedsize, 0);
  v("gid", "gid", r.gid, 0);
  v("speed", "speed", r.speed, 0);
  v("parent", "parent", r.parent, 0);
  // A plain text member: JSON stored in it would be written as one quoted, escaped string, unlike
  // `statusinfo` at the end.
  v("attrs", "attrs", r.attrs, 0);
  v("error", "error", r.error, 0);
  v("pfileid", "pfileid", r.pfileid, 0);
  v("dst", "dst", r.dst, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("updatetime", "updatetime", r.updatetime, 0);
  v("zcstatus", "zcstatus", r.zcstatus, 0);
  v("zcpersent", "zcpersent", r.zcpersent, 0);
  v("aid", "aid", r.aid, 0);
  v("drivename", "drivename", r.drivename, 0);
  // Nested records are never treated as empty, so this is written as an object even when nobody
  // filled it.
  v("users", nullptr, r.users, 0);
  // Text that parses is written as that document: {"a":1} stays an object. Empty text gives null,
  // and text that is not JSON falls back to a quoted string instead of throwing.
  v("statusinfo", nullptr, r.statusinfo, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Aria2list>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("title", "title", r.title, 0);
  v("token", "token", r.token, 0);
  v("address", "address", r.address, 0);
  // Text, so JSON input has to give "6800"; the bare number 6800 throws a type error. A row goes
  // through AsText instead.
  v("port", "port", r.port, 0);
  v("online", "online", r.online, 0);
  v("fuzai", "fuzai", r.fuzai, 0);
  v("msg", "msg", r.msg, 0);
  v("version", "version", r.version, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatFriends>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("friendid", "friendid", r.friendid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("friendname", "friendname", r.friendname, 0);
  v("friendavatar", "friendavatar", r.friendavatar, 0);
  v("online", "online", r.online, 0);
  v("isfriend", "isfriend", r.isfriend, 0);
  // No column, as in Users, but also no kOmit, so the key is present here even when the member is
  // empty.
  v("groupids", nullptr, r.groupids, 0);
}

// One row can describe two accounts, so the result needs separate names for them: username and
// avatar for one, fromname and fromavatar for the other. Two joined columns both called `username`
// could not fill both members.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatFriendsRecord>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("fromuid", "fromuid", r.fromuid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("status", "status", r.status, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("fromname", "fromname", r.fromname, 0);
  v("fromavatar", "fromavatar", r.fromavatar, 0);
}

// Renaming a key for clients means changing the first argument only; the second is what rows are
// matched against and has to follow the queries.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatGroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("title", "title", r.title, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
}

// username and avatar keep their earlier contents if the result lacks those columns, so reusing
// one record for several rows can carry a name from row to row; start each row from a fresh
// record.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatGroupUser>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("groupid", "groupid", r.groupid, 0);
  v("uid", "uid", r.uid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
}

// The keys from msgtype to extension are the same ten as in ChatMessage; a new content field needs
// a line in both lists for the two kinds of message to stay alike.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatGroupMessage>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("groupid", "groupid", r.groupid, 0);
  v("uid", "uid", r.uid, 0);
  v("msgtype", "msgtype", r.msgtype, 0);
  v("fileuri", "fileuri", r.fileuri, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("filename", "filename", r.filename, 0);
  v("filesize", "filesize", r.filesize, 0);
  v("message", "message", r.message, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("recenttime", "recenttime", r.recenttime, 0);
  v("hasread", "hasread", r.hasread, 0);
  v("extension", "extension", r.extension, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatMessage>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("pid", "pid", r.pid, 0);
  v("uid", "uid", r.uid, 0);
  v("friendid", "friendid", r.friendid, 0);
  v("fromuid", "fromuid", r.fromuid, 0);
  v("touid", "touid", r.touid, 0);
  v("msgtype", "msgtype", r.msgtype, 0);
  v("fileuri", "fileuri", r.fileuri, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("filename", "filename", r.filename, 0);
  v("filesize", "filesize", r.filesize, 0);
  v("message", "message", r.message, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("recenttime", "recenttime", r.recenttime, 0);
  v("hasread", "hasread", r.hasread, 0);
  v("extension", "extension", r.extension, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  // Four name and avatar pairs can come from one result, each under its own names, so a query that
  // joins the account table several times has to alias each pair.
  v("friendname", "friendname", r.friendname, 0);
  v("friendavatar", "friendavatar", r.friendavatar, 0);
  v("fromname", "fromname", r.fromname, 0);
  v("fromavatar", "fromavatar", r.fromavatar, 0);
  v("toname", "toname", r.toname, 0);
  v("toavatar", "toavatar", r.toavatar, 0);
  // An aggregate lands here only under the alias `count`; with another name the member keeps its
  // value and still appears in the JSON.
  v("count", "count", r.count, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, ChatMsglist>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("touid", "touid", r.touid, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("recenttime", "recenttime", r.recenttime, 0);
  v("leixing", "leixing", r.leixing, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("toname", "toname", r.toname, 0);
  v("toavatar", "toavatar", r.toavatar, 0);
  v("online", "online", r.online, 0);
  v("recentmsg", "recentmsg", r.recentmsg, 0);
  v("hasnew", "hasnew", r.hasnew, 0);
}

// This list, not the struct, sets the order of the ordered reply: domain comes before type and
// apipath before apikey here, the reverse of their declaration.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmProviders>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("name", "name", r.name, 0);
  v("title", "title", r.title, 0);
  v("domain", "domain", r.domain, 0);
  v("type", "type", r.type, 0);
  v("apipath", "apipath", r.apipath, 0);
  v("apikey", "apikey", r.apikey, 0);
  v("defpath", "defpath", r.defpath, 0);
  v("status", "status", r.status, 0);
  v("enabled", "enabled", r.enabled, 0);
  v("issystem", "issystem", r.issystem, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("sort", "sort", r.sort, 0);
  // An empty list becomes null rather than [], and reading null leaves the member alone, so an
  // empty list still reads back as empty into a fresh record.
  v("models", nullptr, r.models, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmModels>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("provider", "provider", r.provider, 0);
  v("providertitle", "providertitle", r.providertitle, 0);
  v("name", "name", r.name, 0);
  v("title", "title", r.title, 0);
  v("group", "group", r.group, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("textdelta", "textdelta", r.textdelta, 0);
  v("capabilities", "capabilities", r.capabilities, 0);
  // The `price` column feeds the key `pricestr`, because the key `price` belongs to the parsed
  // object on the next line. JSON input with plain text under `price` throws, since LLmModelPrice
  // must be an object.
  v("pricestr", "price", r.pricestr, 0);
  // The ordered form needs an ordered to_json for each record it reaches: a provider leads to its
  // models and those to this price, and without that overload the code does not compile.
  v("price", nullptr, r.price, 0);
  // With nullptr here, an `options` column in a result is ignored; GetDefModel is what sets the
  // text.
  v("options", nullptr, r.options, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmSetDetail>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("label", "label", r.label, 0);
  v("value", "value", r.value, 0);
  v("options", "options", r.options, 0);
  // The key exists only when code has set the parsed options. With options text but no parse, the
  // output holds `options` and no `optionsfmt`.
  v("optionsfmt", nullptr, r.optionsfmt, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmAssistant>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("username", "username", r.username, 0);
  v("title", "title", r.title, 0);
  v("description", "description", r.description, 0);
  v("prompt", "prompt", r.prompt, 0);
  v("emoji", "emoji", r.emoji, 0);
  v("modelid", "modelid", r.modelid, 0);
  // Each id comes with its record, modelid with model and defmodelid with defmodel. The row
  // supplies the ids alone, so an id whose record was not looked up stands beside an object with
  // id 0.
  v("model", nullptr, r.model, 0);
  v("modeloptions", "modeloptions", r.modeloptions, 0);
  v("defmodelid", "defmodelid", r.defmodelid, 0);
  v("defmodel", nullptr, r.defmodel, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("edittime", "edittime", r.edittime, 0);
  v("leixing", "leixing", r.leixing, 0);
  v("status", "status", r.status, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmAgent>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("username", "username", r.username, 0);
  v("title", "title", r.title, 0);
  v("description", "description", r.description, 0);
  v("prompt", "prompt", r.prompt, 0);
  v("emoji", "emoji", r.emoji, 0);
  v("modelid", "modelid", r.modelid, 0);
  v("model", nullptr, r.model, 0);
  v("modeloptions", "modeloptions", r.modeloptions, 0);
  v("sort", "sort", r.sort, 0);
  v("status", "status", r.status, 0);
  v("group", nullptr, r.group, 0);
  // Last in this list and so last in the ordered form, although the struct declares it before
  // `sort`.
  v("addtime", "addtime", r.addtime, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmAgentGroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("emoji", "emoji", r.emoji, 0);
  v("title", "title", r.title, 0);
  v("agentcount", "agentcount", r.agentcount, 0);
  v("sort", "sort", r.sort, 0);
  v("agents", nullptr, r.agents, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmMsgList>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("assistantid", "assistantid", r.assistantid, 0);
  v("assistantname", "assistantname", r.assistantname, 0);
  v("modelid", "modelid", r.modelid, 0);
  // The topic's own title. A query that joins the models table must not return the model's title
  // under this name as well, or the wrong text could land here.
  v("title", "title", r.title, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("edittime", "edittime", r.edittime, 0);
  v("sort", "sort", r.sort, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("model", nullptr, r.model, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmMessage>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("pid", "pid", r.pid, 0);
  v("msgid", "msgid", r.msgid, 0);
  v("uid", "uid", r.uid, 0);
  v("role", "role", r.role, 0);
  v("assistantid", "assistantid", r.assistantid, 0);
  v("assistantname", "assistantname", r.assistantname, 0);
  v("modelid", "modelid", r.modelid, 0);
  v("mentions", "mentions", r.mentions, 0);
  v("usage", "usage", r.usage, 0);
  // Column `metrics` goes to the key `metricsstr`, leaving `metrics` for the parsed counters at
  // the end of the list.
  v("metricsstr", "metrics", r.metricsstr, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("model", nullptr, r.model, 0);
  // One row fills one message without its blocks; they have to be attached separately, for example
  // by their messageid.
  v("blocks", nullptr, r.blocks, 0);
  // LLmMetrics drops its zeros but the nested record itself is kept, so a message without counters
  // has "metrics":{} and not a missing key.
  v("metrics", nullptr, r.metrics, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, LLmMessageBlocks>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("uid", "uid", r.uid, 0);
  v("messageid", "messageid", r.messageid, 0);
  v("msgtype", "msgtype", r.msgtype, 0);
  // content and reasoning_content keep NULL apart from empty text, independently of each other;
  // the other texts here become plain strings through AsText.
  v("content", "content", r.content, 0);
  v("reasoning_content", "reasoning_content", r.reasoning_content, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("status", "status", r.status, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("filename", "filename", r.filename, 0);
  v("fileuri", "fileuri", r.fileuri, 0);
  v("filesize", "filesize", r.filesize, 0);
  v("fileext", "fileext", r.fileext, 0);
  v("filetype", "filetype", r.filetype, 0);
  v("username", "username", r.username, 0);
  v("avatar", "avatar", r.avatar, 0);
  v("role", "role", r.role, 0);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Capacitypack>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("title", "title", r.title, 0);
  v("expire", "expire", r.expire, kOmit);
  v("size", "size", r.size, kOmit);
  v("price", "price", r.price, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("ployid", "ployid", r.ployid, kOmit);
  // Kept at 0 while the other integers here are dropped, so a reader can tell the state of a pack
  // without testing for the key.
  v("status", "status", r.status, 0);
  v("ployname", "ployname", r.ployname, kOmit);
  v("ploytype", "ploytype", r.ploytype, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Vipgroup>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("title", "title", r.title, 0);
  v("groupid", "groupid", r.groupid, kOmit);
  v("expire", "expire", r.expire, kOmit);
  v("price", "price", r.price, kOmit);
  v("content", "content", r.content, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("status", "status", r.status, 0);
  // tuijian and status are the two integers here that survive at 0; an offer with ployid 0 and
  // size 0 shows neither of those keys.
  v("tuijian", "tuijian", r.tuijian, 0);
  v("ployid", "ployid", r.ployid, kOmit);
  v("size", "size", r.size, kOmit);
  v("groupname", "groupname", r.groupname, kOmit);
  v("ployname", "ployname", r.ployname, kOmit);
  v("ploytype", "ploytype", r.ploytype, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Cdkey>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("sn", "sn", r.sn, 0);
  // cpid and vipid vanish at 0, so a code that refers to a pack alone has `cpid` and no `vipid`.
  v("cpid", "cpid", r.cpid, kOmit);
  v("vipid", "vipid", r.vipid, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("useby", "useby", r.useby, kOmit);
  v("usetime", "usetime", r.usetime, kOmit);
  v("status", "status", r.status, 0);
  v("cpname", "cpname", r.cpname, kOmit);
  v("vipname", "vipname", r.vipname, kOmit);
  v("usebyname", "usebyname", r.usebyname, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Order>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  v("sn", "sn", r.sn, kOmit);
  v("leixing", "leixing", r.leixing, kOmit);
  // Zeros are dropped one by one: an order with cpid 4 and both vipid and cdkeyid 0 shows `cpid`
  // alone of the three.
  v("cpid", "cpid", r.cpid, kOmit);
  v("vipid", "vipid", r.vipid, kOmit);
  v("cdkeyid", "cdkeyid", r.cdkeyid, kOmit);
  v("amount", "amount", r.amount, 0);
  v("addtime", "addtime", r.addtime, kOmit);
  v("paytime", "paytime", r.paytime, kOmit);
  v("paytype", "paytype", r.paytype, kOmit);
  v("traceno", "traceno", r.traceno, kOmit);
  v("status", "status", r.status, 0);
  v("subject", "subject", r.subject, 0);
  v("username", "username", r.username, kOmit);
  v("cpname", "cpname", r.cpname, kOmit);
  v("vipname", "vipname", r.vipname, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Expired>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  // driveid and groupid stay at 0, while `capacity` and `endtime` are dropped there, so a reader
  // has to take a missing endtime as 0.
  v("driveid", "driveid", r.driveid, 0);
  v("groupid", "groupid", r.groupid, 0);
  v("capacity", "capacity", r.capacity, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("endtime", "endtime", r.endtime, kOmit);
  v("leixing", "leixing", r.leixing, 0);
  v("status", "status", r.status, 0);
  v("username", "username", r.username, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Sharepay>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  v("suid", "suid", r.suid, kOmit);
  v("sn", "sn", r.sn, kOmit);
  v("sid", "sid", r.sid, kOmit);
  v("daozhang", "daozhang", r.daozhang, 0);
  v("amount", "amount", r.amount, 0);
  v("addtime", "addtime", r.addtime, kOmit);
  v("paytime", "paytime", r.paytime, kOmit);
  v("paytype", "paytype", r.paytype, kOmit);
  v("traceno", "traceno", r.traceno, kOmit);
  v("status", "status", r.status, 0);
  v("subject", "subject", r.subject, 0);
  v("browserid", "browserid", r.browserid, 0);
  v("jsid", "jsid", r.jsid, 0);
  v("username", "username", r.username, kOmit);
  v("susername", "susername", r.susername, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, SharepayJiesuan>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit);
  v("mid", "mid", r.mid, kOmit);
  v("amount", "amount", r.amount, 0);
  v("addtime", "addtime", r.addtime, kOmit);
  // Absent while 0, so an entry that has no settlement time shows no key; bankname, account and
  // remark appear even when empty.
  v("jiesuantime", "jiesuantime", r.jiesuantime, kOmit);
  v("status", "status", r.status, 0);
  v("bankname", "bankname", r.bankname, 0);
  v("account", "account", r.account, 0);
  v("remark", "remark", r.remark, 0);
  v("username", "username", r.username, kOmit);
  v("mname", "mname", r.mname, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Notice>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  // A string such as "12" when set and absent at 0; the other integers here are plain numbers.
  v("uid", "uid", r.uid, kOmit | kText);
  v("title", "title", r.title, 0);
  v("content", "content", r.content, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("status", "status", r.status, 0);
  v("username", "username", r.username, kOmit);
  // No conversion to a date happens here: the text is whatever the row or other code put in, and
  // it is left out while empty.
  v("addtimefmt", "addtimefmt", r.addtimefmt, kOmit);
}

template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Notes>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, kOmit);
  v("uid", "uid", r.uid, kOmit | kText);
  v("title", "title", r.title, 0);
  v("content", "content", r.content, kOmit);
  v("addtime", "addtime", r.addtime, kOmit);
  v("edittime", "edittime", r.edittime, kOmit);
  v("feel", "feel", r.feel, kOmit);
  v("feeling", "feeling", r.feeling, kOmit);
  v("weather", "weather", r.weather, kOmit);
  v("addtimefmt", "addtimefmt", r.addtimefmt, kOmit);
}

// No flags at all: an empty `value` still has its key, which tells a blank entry from a missing
// one.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Fields>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("field", "field", r.field, 0);
  v("value", "value", r.value, 0);
  v("addtime", "addtime", r.addtime, 0);
}

// Ordinary functions, so other files need only the record headers and the field lists stay in this
// file. WriteJson first replaces j with an empty object, so anything j held before is lost.
void to_json(nlohmann::json& j, const PolyOption& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const PolyOption& r) { WriteOrderedJson(j, r); }
// Throws nlohmann's type_error 302 for anything but an object. A wrong type in a later field
// throws after earlier ones were already assigned, so a record whose read failed can be half
// filled.
void from_json(const nlohmann::json& j, PolyOption& r) { ReadJson(j, r); }
// Updates r in place and reports nothing about missing columns; it relies on the query to name
// them as the list does.
void FromRow(const database::Row& row, PolyOption& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmModelOptions& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmModelOptions& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmModelOptions& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmMetrics& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const LLmMetrics& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, LLmMetrics& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmMetrics& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmModelPrice& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const LLmModelPrice& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, LLmModelPrice& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmModelPrice& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Backup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Backup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Backup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Login& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Login& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Login& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const BindLogin& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, BindLogin& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, BindLogin& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Expired& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const Expired& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, Expired& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Expired& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Users& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Users& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Users& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const AuthGroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, AuthGroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, AuthGroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const AuthRule& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, AuthRule& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, AuthRule& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmModels& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const LLmModels& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, LLmModels& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmModels& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmMessageBlocks& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmMessageBlocks& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmMessageBlocks& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmAgent& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const LLmAgent& r) { WriteOrderedJson(j, r); }
// Applied to a filled record this acts as a partial update: {"title":"x"} changes the title and
// keeps the rest.
void from_json(const nlohmann::json& j, LLmAgent& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmAgent& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const AuthFolder& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, AuthFolder& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, AuthFolder& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Device& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Device& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Device& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const UserLdap& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, UserLdap& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, UserLdap& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Ploy& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const Ploy& r) { WriteOrderedJson(j, r); }
// Takes `path` as given: the folder is made absolute only when it comes from a row.
void from_json(const nlohmann::json& j, Ploy& r) { ReadJson(j, r); }
// A local policy's or library's folder may be stored relative to the program folder (the
// installation stores its own so): rows read it as the absolute folder of this copy of the site.
namespace {
// Changes the path in place. An empty path stays empty and one starting with "/" is kept;
// "data/files" becomes the data/files folder under the program folder through ProgramPath.
void ResolveLocalFolder(std::string& path) {
  if (!path.empty() && path.front() != '/') path = utils::ProgramPath(path).string();
}
}  // namespace

void FromRow(const database::Row& row, Ploy& r) {
  ReadRow(row, r);
  // Runs after ReadRow, because `name` and `path` hold the row's values only then. Paths of other
  // policy kinds are left alone, as they need not be folders on this machine.
  if (r.name == "local") ResolveLocalFolder(r.path);
}
void to_json(nlohmann::json& j, const Drive& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const Drive& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, Drive& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Drive& r) {
  ReadRow(row, r);
  // A drive row can name the policy kind in either column, and one of them is enough. If neither
  // is selected into a fresh record, a relative path stays relative.
  if (r.type == "local" || r.ployname == "local") ResolveLocalFolder(r.path);
}
void to_json(nlohmann::json& j, const Files& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Files& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Files& r) { ReadRow(row, r); }
// Adds to `out` without clearing it, in the same text that to_json and dump would give, but with
// no JSON tree per file. An empty list gives [], not null as a list member would.
void AppendJson(std::string& out, const std::vector<Files>& list) { AppendRecordsJson(out, list); }
void to_json(nlohmann::json& j, const Webdav& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Webdav& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Webdav& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Share& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Share& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Share& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Report& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Report& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Report& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Library& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Library& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Library& r) {
  ReadRow(row, r);
  // `ployname` exists here too but is not consulted, unlike in Drive; a result has to include
  // `type` for a relative path to be resolved.
  if (r.type == "local") ResolveLocalFolder(r.path);
}
void to_json(nlohmann::json& j, const LibAuth& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LibAuth& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LibAuth& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Album& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Album& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Album& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const AlbumGroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, AlbumGroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, AlbumGroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Tuchuang& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Tuchuang& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Tuchuang& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const TuchuangFile& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, TuchuangFile& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, TuchuangFile& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const TuchuangGroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, TuchuangGroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, TuchuangGroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Download& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Download& r) { ReadJson(j, r); }
// Leaves `users` and `statusinfo` alone, as neither has a column, so they are set after this call.
void FromRow(const database::Row& row, Download& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Aria2list& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Aria2list& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Aria2list& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatFriends& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatFriends& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatFriends& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatFriendsRecord& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatFriendsRecord& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatFriendsRecord& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatGroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatGroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatGroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatGroupUser& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatGroupUser& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatGroupUser& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatGroupMessage& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatGroupMessage& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatGroupMessage& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatMessage& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatMessage& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatMessage& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const ChatMsglist& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, ChatMsglist& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, ChatMsglist& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmProviders& r) { WriteJson(j, r); }
void to_json(nlohmann::ordered_json& j, const LLmProviders& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, LLmProviders& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmProviders& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmSetDetail& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmSetDetail& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmSetDetail& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmAssistant& r) { WriteJson(j, r); }
// The assistant, its two nested models and their prices all keep their listed order here, since
// ordered output carries on into nested records.
void to_json(nlohmann::ordered_json& j, const LLmAssistant& r) { WriteOrderedJson(j, r); }
void from_json(const nlohmann::json& j, LLmAssistant& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmAssistant& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmAgentGroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmAgentGroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmAgentGroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmMsgList& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmMsgList& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmMsgList& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const LLmMessage& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, LLmMessage& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, LLmMessage& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Capacitypack& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Capacitypack& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Capacitypack& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Vipgroup& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Vipgroup& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Vipgroup& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Cdkey& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Cdkey& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Cdkey& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Order& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Order& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Order& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Sharepay& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Sharepay& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Sharepay& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const SharepayJiesuan& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, SharepayJiesuan& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, SharepayJiesuan& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Notice& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Notice& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Notice& r) { ReadRow(row, r); }
void to_json(nlohmann::json& j, const Notes& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Notes& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Notes& r) { ReadRow(row, r); }
// A new record needs its struct and declarations in a header, a Visit list above and three
// definitions like these, plus the ordered one if a reply fixes its key order.
void to_json(nlohmann::json& j, const Fields& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Fields& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Fields& r) { ReadRow(row, r); }

}  // namespace dravo::models
