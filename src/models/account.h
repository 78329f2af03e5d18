/*
 * Plain data records for accounts and access rights, with free functions that turn them into JSON
 * and fill them from JSON or a database row. The structs hold no logic and check none of their own
 * values. The functions sit in the structs' namespace, so nlohmann::json finds the conversions by
 * argument-dependent lookup. Group paths and rule lists stay as text here, and AuthList and
 * GetUserGroupids take them apart.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// Accounts, groups, rules, devices and sign-in requests.
namespace dravo::models {

// The sign-in request.
struct Login {
  // In a fresh Login an absent JSON key leaves the empty string, so it looks the same as a key
  // sent with "".
  std::string username;
  std::string password;
  std::string deviceid;
  std::string devicename;
  std::string devicearch;
  std::string verify;
  std::string type;
};

// The sign-in request that binds a pending WeChat identity to an account.
struct BindLogin {
  std::string username;
  std::string password;
  std::string codekey;
  std::string deviceid;
  std::string devicename;
  std::string devicearch;
  std::string verify;
};

// The zero initialisers matter: without them the integers of a local Expired would be
// indeterminate until something assigned them.
struct Expired {  // dravo_expired
  int64_t id = 0;
  int64_t uid = 0;
  int64_t driveid = 0;
  int64_t groupid = 0;
  int64_t capacity = 0;
  int64_t addtime = 0;
  int64_t endtime = 0;
  int64_t leixing = 0;
  int64_t status = 0;
  std::string username;
};

struct Users {  // dravo_users
  int64_t id = 0;
  std::string workwxuserid;
  std::string username;
  std::string nickname;
  std::string email;
  std::string mobile;
  // Holds a digest, not the plain text: ResetAdminPassword writes HashPassword of the password's
  // MD5 to this column.
  std::string password;
  std::string avatar;
  int64_t regtime = 0;
  int64_t lastlogintime = 0;
  int64_t status = 0;
  int64_t login = 0;
  double amount = 0;
  int64_t twofa = 0;
  std::string twofatoken;
  std::string bankname;
  std::string account;
  std::vector<std::string> groupids;
  std::string groupname;
  int64_t localcapacity = 0;
  int64_t capacity = 0;
  bool isvip = false;
  int64_t expire = 0;
  int64_t ployid = 0;
  std::string unit;
};

struct AuthGroup {  // dravo_auth_group
  int64_t id = 0;
  int64_t pid = 0;
  std::string title;
  int64_t status = 0;
  // Rule ids separated by commas. AuthList skips empty pieces, so "3,,7" grants 3 and 7.
  std::string rules;
  int64_t level = 0;
  // Group ids separated by slashes, such as "1/4/9". AuthList merges the rules of each group named
  // here, and GetUserGroupids finds the groups below by this text as a prefix, so changing it
  // affects both.
  std::string path;
  // Children are held by value, so copying a group copies its whole subtree.
  std::vector<AuthGroup> children;
};

struct AuthRule {  // dravo_auth_rule
  int64_t id = 0;
  int64_t pid = 0;
  std::string title;
  std::string backpath;
  std::string frontpath;
  // AuthList returns a rule only when this is 1.
  int64_t status = 0;
  // AuthList puts higher values first and breaks ties by the lower id.
  int64_t sort = 0;
  int64_t isshow = 0;
  std::string icon;
  bool onselect = false;
  std::vector<AuthRule> children;
  std::string key;
  int64_t level = 0;
};

struct AuthFolder {  // dravo_auth_folder
  int64_t id = 0;
  int64_t uid = 0;
  std::string fileid;
  int64_t addtime = 0;
  std::string auth;
};

// A sign-in depends on its row here: ResetAdminPassword deletes the rows of uid 1 to end that
// account's sign-ins.
struct Device {  // dravo_device
  int64_t id = 0;
  int64_t uid = 0;
  std::string deviceid;
  int64_t addtime = 0;
  std::string name;
  // Text here, but an integer in Expired, so code can't treat the two members alike.
  std::string leixing;
  std::string arch;
  int64_t lasttime = 0;
};

struct UserLdap {  // dravo_user_ldap
  int64_t id = 0;
  int64_t uid = 0;
  std::string uname;
  std::string email;
  std::string dn;
  int64_t addtime = 0;
};

struct Fields {  // dravo_fields
  int64_t id = 0;
  std::string field;
  std::string value;
  int64_t addtime = 0;
};

void to_json(nlohmann::json& j, const Login& r);
void from_json(const nlohmann::json& j, Login& r);
// Fills a record the caller has already constructed, as AuthList does with a new AuthRule for each
// row.
void FromRow(const database::Row& row, Login& r);
void to_json(nlohmann::json& j, const BindLogin& r);
void from_json(const nlohmann::json& j, BindLogin& r);
void FromRow(const database::Row& row, BindLogin& r);
void to_json(nlohmann::json& j, const Expired& r);
void from_json(const nlohmann::json& j, Expired& r);
void FromRow(const database::Row& row, Expired& r);
void to_json(nlohmann::json& j, const Users& r);
void from_json(const nlohmann::json& j, Users& r);
void FromRow(const database::Row& row, Users& r);
void to_json(nlohmann::json& j, const AuthGroup& r);
void from_json(const nlohmann::json& j, AuthGroup& r);
void FromRow(const database::Row& row, AuthGroup& r);
void to_json(nlohmann::json& j, const AuthRule& r);
void from_json(const nlohmann::json& j, AuthRule& r);
void FromRow(const database::Row& row, AuthRule& r);
void to_json(nlohmann::json& j, const AuthFolder& r);
void from_json(const nlohmann::json& j, AuthFolder& r);
void FromRow(const database::Row& row, AuthFolder& r);
void to_json(nlohmann::json& j, const Device& r);
void from_json(const nlohmann::json& j, Device& r);
void FromRow(const database::Row& row, Device& r);
void to_json(nlohmann::json& j, const UserLdap& r);
void from_json(const nlohmann::json& j, UserLdap& r);
void FromRow(const database::Row& row, UserLdap& r);
void to_json(nlohmann::json& j, const Fields& r);
void from_json(const nlohmann::json& j, Fields& r);
void FromRow(const database::Row& row, Fields& r);

}  // namespace dravo::models
