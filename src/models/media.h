/*
 * Value records for album items, image-hosting entries and download tasks, each with conversions
 * to and from JSON and from a database row. Members do not depend on one another and start at 0 or
 * empty, so a query that selects a few columns yields a usable partial record. Some 64-bit
 * members, such as Album's resourceSize and Download's driveid, become JSON strings rather than
 * numbers; the field lists in records.cpp decide which.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// Albums, image hosting and offline downloads.
namespace dravo::models {

struct Album {  // dravo_album
  int64_t id = 0;
  // Written as a JSON string and left out when 0; JSON input may give it as a string or a number.
  int64_t uid = 0;
  int64_t drive_id = 0;
  std::string deviceid;
  std::string file_id;
  std::string cover;
  std::string path;
  std::string name;
  std::string extension;
  std::string filehash;
  std::string videoDuration;
  int64_t resourceSize = 0;
  std::string thumbPath;
  std::string originalPath;
  int64_t creationDate = 0;
  std::string resourceType;
  std::string localIdentifier;
  int64_t backup = 0;
  int64_t status = 0;
  int64_t leixing = 0;
  std::string pfileid;
};

struct AlbumGroup {  // dravo_album_group
  int64_t id = 0;
  int64_t pid = 0;
  int64_t uid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t sort = 0;
  std::string path;
};

struct Tuchuang {  // dravo_tuchuang
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  int64_t driveid = 0;
  std::string folderid;
  int64_t addtime = 0;
  int64_t def = 0;
  std::string drivename;
  std::string foldername;
  // Empty when the column is NULL, which JSON shows as null; an empty string stays an empty
  // string.
  std::optional<std::string> folderpath;
};

struct TuchuangFile {  // dravo_tuchuangfile
  int64_t id = 0;
  int64_t uid = 0;
  int64_t tcid = 0;
  std::string sn;
  std::string file_id;
  std::string name;
  int64_t addtime = 0;
  int64_t hasview = 0;
};

struct TuchuangGroup {  // dravo_tuchuang_group
  int64_t id = 0;
  int64_t uid = 0;
  int64_t pid = 0;
  std::string title;
  int64_t addtime = 0;
  int64_t sort = 0;
  std::string path;
};

struct Download {  // dravo_download
  int64_t id = 0;
  int64_t uid = 0;
  int64_t driveid = 0;
  int64_t status = 0;
  int64_t type = 0;
  std::string src;
  int64_t totalsize = 0;
  int64_t downloadedsize = 0;
  std::string gid;
  int64_t speed = 0;
  std::string parent;
  std::string attrs;
  std::string error;
  std::string pfileid;
  std::string dst;
  int64_t addtime = 0;
  int64_t updatetime = 0;
  int64_t zcstatus = 0;
  double zcpersent = 0;
  int64_t aid = 0;
  std::string drivename;
  // Has no column of its own: FromRow leaves it as it was, and if nothing fills it, it is written
  // as an object of default values rather than null.
  Users users;
  // Holds JSON text and is written as the document it parses to, not as a quoted string; empty
  // text becomes null.
  RawJson statusinfo;
};

struct Aria2list {  // dravo_aria2
  int64_t id = 0;
  std::string title;
  std::string token;
  std::string address;
  std::string port;
  int64_t online = 0;
  int64_t fuzai = 0;
  std::string msg;
  std::string version;
};

void to_json(nlohmann::json& j, const Album& r);
void from_json(const nlohmann::json& j, Album& r);
void FromRow(const database::Row& row, Album& r);
void to_json(nlohmann::json& j, const AlbumGroup& r);
void from_json(const nlohmann::json& j, AlbumGroup& r);
void FromRow(const database::Row& row, AlbumGroup& r);
void to_json(nlohmann::json& j, const Tuchuang& r);
void from_json(const nlohmann::json& j, Tuchuang& r);
void FromRow(const database::Row& row, Tuchuang& r);
void to_json(nlohmann::json& j, const TuchuangFile& r);
void from_json(const nlohmann::json& j, TuchuangFile& r);
void FromRow(const database::Row& row, TuchuangFile& r);
void to_json(nlohmann::json& j, const TuchuangGroup& r);
void from_json(const nlohmann::json& j, TuchuangGroup& r);
void FromRow(const database::Row& row, TuchuangGroup& r);
void to_json(nlohmann::json& j, const Download& r);
void from_json(const nlohmann::json& j, Download& r);
void FromRow(const database::Row& row, Download& r);
void to_json(nlohmann::json& j, const Aria2list& r);
void from_json(const nlohmann::json& j, Aria2list& r);
void FromRow(const database::Row& row, Aria2list& r);

}  // namespace dravo::models
