/*
 * Plain records that move between database rows and JSON. For each struct, FromRow takes a row and
 * fills the record, while to_json and from_json convert it to and from a JSON value, so one type
 * serves both sides. Numbers start at zero and flags at false, so a field that no conversion has
 * set still has a defined value. The records refer to one another by plain ids, and nothing in the
 * structs ties those ids together.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// Shares, abuse reports, team libraries and their grants.
namespace dravo::models {

struct Share {  // dravo_share
  int64_t id = 0;
  int64_t uid = 0;
  int64_t libid = 0;
  int64_t drive_id = 0;
  std::string share_id;
  std::string file_id;
  std::string userid;
  // Text here, while LibAuth::groupid is an integer, so comparing the two needs a conversion.
  std::string groupid;
  int64_t paydownload = 0;
  double amount = 0;
  int64_t downlimit = 0;
  int64_t canpreview = 0;
  int64_t sharetime = 0;
  int64_t endtime = 0;
  int64_t youxiaoqi = 0;
  int64_t linkshare = 0;
  std::string passcode;
  int64_t useuser = 0;
  int64_t usegroup = 0;
  int64_t hasview = 0;
  int64_t hasdown = 0;
  std::string libname;
  std::string p_file_id;
  std::string name;
  int64_t size = 0;
  std::string type;
  std::string category;
  std::string object;
  std::string file_extension;
  std::string content_hash;
  std::string username;
  std::string groupname;
  std::string drivename;
  int64_t ployid = 0;
  std::string ployname;
  std::string ploytype;
  std::string cover;
  std::string thumbnail;
  std::string fpath;
  // The addressees as the lists answer them: [{"id","title"}...] and [{"id","username"}...];
  // null when left empty.
  RawJson groups;
  RawJson users;
};

struct Report {  // dravo_report
  int64_t id = 0;
  int64_t uid = 0;
  std::string fileid;
  // An integer like Share::id, not the textual Share::share_id.
  int64_t shareid = 0;
  int64_t leixing = 0;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  std::string filename;
  std::string filetype;
  std::string category;
  std::string file_extension;
  int64_t size = 0;
  int64_t libid = 0;
};

struct Library {  // dravo_library
  int64_t id = 0;
  int64_t uid = 0;
  std::string name;
  std::string path;
  int64_t addtime = 0;
  int64_t status = 0;
  int64_t ployid = 0;
  std::string type;
  std::string mname;
  std::string ployname;
  // The flags from here to `candownloadfile` start at false, so a Library whose permissions have
  // not been filled in reports nothing as allowed.
  bool cansetauth = false;
  bool candelete = false;
  bool canupdate = false;
  bool cansaomiao = false;
  bool canmove = false;
  bool canuploadfile = false;
  bool cancreatefolder = false;
  bool canrenamefile = false;
  bool candeletefile = false;
  bool candownloadfile = false;
  bool publicalc = false;
};

struct LibAuth {  // dravo_auth_lib
  int64_t id = 0;
  int64_t libid = 0;
  int64_t uid = 0;
  int64_t groupid = 0;
  int64_t addtime = 0;
  int64_t auth = 0;
  std::string uname;
  std::string avatar;
  std::string groupname;
};

// nlohmann/json finds to_json and from_json by argument-dependent lookup, so they must stay in the
// namespace of the struct they convert.
void to_json(nlohmann::json& j, const Share& r);
void from_json(const nlohmann::json& j, Share& r);
void FromRow(const database::Row& row, Share& r);
void to_json(nlohmann::json& j, const Report& r);
void from_json(const nlohmann::json& j, Report& r);
void FromRow(const database::Row& row, Report& r);
void to_json(nlohmann::json& j, const Library& r);
void from_json(const nlohmann::json& j, Library& r);
void FromRow(const database::Row& row, Library& r);
void to_json(nlohmann::json& j, const LibAuth& r);
void from_json(const nlohmann::json& j, LibAuth& r);
void FromRow(const database::Row& row, LibAuth& r);

}  // namespace dravo::models
