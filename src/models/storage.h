/*
 * Records for storage settings and stored content, with the functions that convert them. A record
 * is filled from a database row by FromRow or from JSON by from_json, and leaves as JSON through
 * to_json. Lists of Files have a second way out, AppendJson, which writes text straight to a
 * string and must therefore stay in step with to_json for Files. Ploy and Drive share a block of
 * connection fields, and Ploy also holds its options in two forms.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/account.h"

// Storage policies, drives, file entries, WebDAV accounts, backups, notices and notes.
namespace dravo::models {

// The JSON in `options` of dravo_ploy: `def`, `capacity` and `unit` always written, the others
// left out when empty.
struct PolyOption {
  int64_t def = 0;
  // Text with its unit kept apart, whereas Drive::capacity is a single integer, so neither can be
  // assigned to the other directly.
  std::string capacity;
  std::string unit;
  std::string token;
  std::vector<std::string> file_type;
  std::string mimetype;
  std::string od_redirect;
  std::string od_proxy;
  std::string od_driver;
  std::string region;
  std::string server_side_endpoint;
};

struct Ploy {  // dravo_ploy
  int64_t id = 0;
  std::string title;
  std::string name;
  int64_t status = 0;
  int64_t addtime = 0;
  std::string path;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  // The options as JSON text; `optionsfmt` below has the structured form. Nothing in the struct
  // keeps the two in step, so code that changes one has to update the other.
  std::string options;
  std::string odredirect;
  std::string oddriver;
  int64_t thumb = 0;
  int64_t forcepathstyle = 0;
  int64_t disablessl = 0;
  std::string onedrivetype;
  PolyOption optionsfmt;
};

struct Drive {  // dravo_drive
  int64_t id = 0;
  int64_t uid = 0;
  int64_t ployid = 0;
  std::string name;
  std::string type;
  std::string addby;
  int64_t capacity = 0;
  int64_t addtime = 0;
  int64_t addition = 0;
  int64_t used = 0;
  int64_t def = 0;
  std::string username;
  std::string ployname;
  // From here to `disablessl` the fields repeat those of Ploy under the same names and types, so a
  // Drive can carry its connection settings without a Ploy beside it. A connection field added to
  // one struct is not picked up by the other.
  std::string path;
  std::string region;
  std::string endpoint;
  std::string accesskeyid;
  std::string accesskeysecret;
  std::string bucket;
  std::string domain;
  std::string alc;
  int64_t thumb = 0;
  std::string odredirect;
  std::string oddriver;
  int64_t forcepathstyle = 0;
  int64_t disablessl = 0;
  std::vector<Expired> expired;
};

// One struct serves both tables, so a field that matters for one of them may simply keep its
// default in a record of the other.
struct Files {  // dravo_files and dravo_libfiles
  int64_t id = 0;
  int64_t uid = 0;
  int64_t drive_id = 0;
  // The textual identifier, separate from the numeric `id`; `p_file_id` has the same type and can
  // hold such a value.
  std::string file_id;
  std::string p_file_id;
  std::string name;
  std::string file_extension;
  int64_t addtime = 0;
  int64_t updatetime = 0;
  int64_t status = 0;
  std::string category;
  std::string content_hash;
  std::string content_hash_name;
  std::string content_type;
  std::string download_url;
  int64_t size = 0;
  std::string thumbnail;
  std::string type;
  std::string url;
  std::string labels;
  std::string path;
  int64_t deep = 0;
  int64_t special = 0;
  // The underscore is needed because `public` is a C++ keyword, so the member name cannot serve
  // unchanged as a generated key.
  int64_t public_ = 0;
  int64_t share = 0;
  int64_t favorite = 0;
  std::string object;
  int64_t libid = 0;
  std::string uname;
  std::string libname;
  std::string objectid;
  std::string cover;
};

struct Webdav {  // dravo_webdav
  int64_t id = 0;
  int64_t uid = 0;
  // Spelled without the underscore of Files::drive_id, as is `fileid` below, so code that handles
  // both structs must not assume equal names.
  int64_t driveid = 0;
  std::string fileid;
  std::string path;
  std::string password;
  int64_t addtime = 0;
  std::string name;
  std::string drivename;
  std::string drivetype;
  std::string webdavpath;
};

// A listed backup archive (`id` 1 for the newest).
struct Backup {
  int64_t id = 0;
  int64_t addtime = 0;
  std::string version;
  std::string sqltype;
};

struct Notice {  // dravo_notice
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  // A text form beside the numeric `addtime`; changing one does not change the other.
  std::string addtimefmt;
};

struct Notes {  // dravo_notes
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  std::string content;
  int64_t addtime = 0;
  int64_t edittime = 0;
  int64_t feel = 0;
  std::string feeling;
  std::string weather;
  std::string addtimefmt;
};

// As with the share records, these overloads must stay in the namespace of their structs for
// nlohmann/json to find them.
void to_json(nlohmann::json& j, const PolyOption& r);
void from_json(const nlohmann::json& j, PolyOption& r);
void FromRow(const database::Row& row, PolyOption& r);
void to_json(nlohmann::json& j, const Ploy& r);
void from_json(const nlohmann::json& j, Ploy& r);
void FromRow(const database::Row& row, Ploy& r);
void to_json(nlohmann::json& j, const Drive& r);
void from_json(const nlohmann::json& j, Drive& r);
void FromRow(const database::Row& row, Drive& r);
void to_json(nlohmann::json& j, const Files& r);
void from_json(const nlohmann::json& j, Files& r);
void FromRow(const database::Row& row, Files& r);
// Appends the list as JSON text: the same text as the list's document would dump.
void AppendJson(std::string& out, const std::vector<Files>& list);
void to_json(nlohmann::json& j, const Webdav& r);
void from_json(const nlohmann::json& j, Webdav& r);
void FromRow(const database::Row& row, Webdav& r);
void to_json(nlohmann::json& j, const Backup& r);
void from_json(const nlohmann::json& j, Backup& r);
void FromRow(const database::Row& row, Backup& r);
void to_json(nlohmann::json& j, const Notice& r);
void from_json(const nlohmann::json& j, Notice& r);
void FromRow(const database::Row& row, Notice& r);
void to_json(nlohmann::json& j, const Notes& r);
void from_json(const nlohmann::json& j, Notes& r);
void FromRow(const database::Row& row, Notes& r);

}  // namespace dravo::models
