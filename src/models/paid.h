/*
 * Value records for packs, membership offers, codes, orders and settlements, each convertible to
 * and from JSON and from a database row. Records point to one another by integer id, for example
 * an order to its code through cdkeyid, and such ids start at 0. Members such as ployname or
 * cpname are filled when a query returns a column of that name. In the JSON, zero ids and times
 * are mostly left out while amount and status stay, as set per field in records.cpp.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// Paid services: capacity packs, memberships, redeem codes, orders, paid shares and settlement.
namespace dravo::models {

struct Capacitypack {  // dravo_capacitypack
  int64_t id = 0;
  std::string title;
  int64_t expire = 0;
  int64_t size = 0;
  // Left out of the JSON at 0, so a pack priced 0 has no `price` key.
  double price = 0;
  int64_t addtime = 0;
  int64_t ployid = 0;
  int64_t status = 0;
  std::string ployname;
  std::string ploytype;
};

struct Vipgroup {  // dravo_vipgroup
  int64_t id = 0;
  std::string title;
  int64_t groupid = 0;
  int64_t expire = 0;
  double price = 0;
  std::string content;
  int64_t addtime = 0;
  int64_t status = 0;
  int64_t tuijian = 0;
  int64_t ployid = 0;
  int64_t size = 0;
  std::string groupname;
  std::string ployname;
  std::string ploytype;
};

struct Cdkey {  // dravo_cdkey
  int64_t id = 0;
  std::string sn;
  int64_t cpid = 0;
  int64_t vipid = 0;
  int64_t addtime = 0;
  // useby and usetime are both left out of the JSON while they are 0.
  int64_t useby = 0;
  int64_t usetime = 0;
  int64_t status = 0;
  std::string cpname;
  std::string vipname;
  std::string usebyname;
};

struct Order {  // dravo_order
  int64_t id = 0;
  int64_t uid = 0;
  std::string sn;
  int64_t leixing = 0;
  int64_t cpid = 0;
  int64_t vipid = 0;
  int64_t cdkeyid = 0;
  // Stays in the JSON at 0, unlike the ids and times around it.
  double amount = 0;
  int64_t addtime = 0;
  int64_t paytime = 0;
  std::string paytype;
  std::string traceno;
  int64_t status = 0;
  std::string subject;
  std::string username;
  std::string cpname;
  std::string vipname;
};

struct Sharepay {  // dravo_sharepay
  int64_t id = 0;
  int64_t uid = 0;
  int64_t suid = 0;
  std::string sn;
  int64_t sid = 0;
  double daozhang = 0;
  double amount = 0;
  int64_t addtime = 0;
  int64_t paytime = 0;
  std::string paytype;
  std::string traceno;
  int64_t status = 0;
  std::string subject;
  std::string browserid;
  // Written even when 0, unlike `id`, `uid`, `suid` and `sid` above.
  int64_t jsid = 0;
  std::string username;
  std::string susername;
};

struct SharepayJiesuan {  // dravo_sharepay_jiesuan
  int64_t id = 0;
  int64_t uid = 0;
  int64_t mid = 0;
  double amount = 0;
  int64_t addtime = 0;
  // 0 leaves the key out of the JSON, so a reader must treat a missing key as 0.
  int64_t jiesuantime = 0;
  int64_t status = 0;
  std::string bankname;
  std::string account;
  std::string remark;
  std::string username;
  std::string mname;
};

void to_json(nlohmann::json& j, const Capacitypack& r);
void from_json(const nlohmann::json& j, Capacitypack& r);
void FromRow(const database::Row& row, Capacitypack& r);
void to_json(nlohmann::json& j, const Vipgroup& r);
void from_json(const nlohmann::json& j, Vipgroup& r);
void FromRow(const database::Row& row, Vipgroup& r);
void to_json(nlohmann::json& j, const Cdkey& r);
void from_json(const nlohmann::json& j, Cdkey& r);
void FromRow(const database::Row& row, Cdkey& r);
void to_json(nlohmann::json& j, const Order& r);
void from_json(const nlohmann::json& j, Order& r);
void FromRow(const database::Row& row, Order& r);
void to_json(nlohmann::json& j, const Sharepay& r);
void from_json(const nlohmann::json& j, Sharepay& r);
void FromRow(const database::Row& row, Sharepay& r);
void to_json(nlohmann::json& j, const SharepayJiesuan& r);
void from_json(const nlohmann::json& j, SharepayJiesuan& r);
void FromRow(const database::Row& row, SharepayJiesuan& r);

}  // namespace dravo::models
