#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/storage.h"

// Document sites: the docsets and the entries of a site's menu.
namespace dravo::models {

struct Docs {  // dravo_docs
  int64_t id = 0;
  int64_t driveid = 0;
  std::string drivename;  // lists only: the drive's name
  int64_t uid = 0;
  std::string title;
  std::string keywords;
  std::string description;
  std::string alias;
  int64_t addtime = 0;
  std::string fileid;    // the root folder's file id
  std::string filename;  // lists only: the root folder's name
  std::string filepath;  // lists only: the root folder's path
  int64_t status = 0;
  int64_t leixing = 0;   // 0 public, 1 passcode
  std::string passcode;  // the stored form (docs/passcode); never sent
};

// One entry of a site's menu: the entry's fields as Files writes them (without "cover"), then
// "children" (left out when empty), "open" and "show" (always written).
struct DocsSideList : Files {
  std::vector<DocsSideList> children;
  bool open = false;
  bool show = false;
};

void to_json(nlohmann::json& j, const Docs& r);
void from_json(const nlohmann::json& j, Docs& r);
void FromRow(const database::Row& row, Docs& r);
void to_json(nlohmann::json& j, const DocsSideList& r);
void FromRow(const database::Row& row, DocsSideList& r);

}  // namespace dravo::models
