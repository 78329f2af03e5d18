/*
 * Request handlers that administer three database tables: model providers, the models listed under
 * them, and labelled settings. A typical handler binds the request body, loads the row it depends
 * on, runs one write and answers with an envelope whose code is 1; failures leave as HttpError
 * before that envelope is sent. The handlers keep no state between calls, so the database is what
 * connects them. Model rows point to their provider by its name column, while requests identify it
 * by id, so the provider is loaded first to translate one into the other.
 */
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/llmapi/commonreq.h"
#include "controller/llmapi/llmapi.h"
#include "controller/llmapi/provider.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/ordered.h"
#include "router/context.h"
#include "router/ordered.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;
using utils::HttpError;
namespace db = database;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Throws before any database work, so callers can read the fields straight away. It checks just
// that the body binds; tests for zero ids or empty names stay with the callers.
commonreq Bind(router::Context& c) {
  commonreq req;
  if (!BindBody(c, req)) throw HttpError("参数错误");
  return req;
}

// An id without a row gives an empty optional, while a database error passes through as an
// exception. Callers therefore wrap the call in OrFail and still test the result.
std::optional<models::LLmProviders> ProviderById(int64_t id) {
  return db::GetDB().Get<models::LLmProviders>("select * from dravo_llm_providers where id=?", id);
}

}  // namespace

// Keys are write-only: the list carries every column but the key, which goes out empty.
void GetLLmProviderList(router::Context& c) {
  auto list = db::OrFail("查询失败", [&] {
    return db::GetDB().Select<models::LLmProviders>("select * from dravo_llm_providers order by sort desc,id asc");
  });
  // Provider records keep their keys in the record's order.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& p : list) {
    // Must come before push_back, which serialises the record as it stands at that moment. It
    // changes the loaded copy, not the stored row.
    p.apikey.clear();
    out.push_back(p);
  }
  router::OrderedEnvelope(c, 1, "查询成功", out);
}

// An id of 0 or less creates a provider from title and type alone; a positive id updates key, path
// and status alone. A new provider thus gets its key through a second save that carries its id.
void SaveLLmProviders(router::Context& c) {
  models::LLmProviders body;
  if (!BindBody(c, body)) throw HttpError("参数错误");
  auto& h = db::GetDB();
  if (body.id <= 0) {
    utils::Error err;
    // The generated name is what model rows store in their provider column. Failure is detected by
    // the empty string; err is not read.
    const std::string name = utils::GetUUID(utils::RandInt64(1, 1023), &err);
    if (name.empty()) throw HttpError("添加失败");
    db::OrFail("添加失败", [&] {
      h.Exec("insert into dravo_llm_providers (name,title,type) values (?,?,?)", name, body.title, body.type);
    });
  } else {
    auto p = db::OrFail("模型不存在", [&] { return ProviderById(body.id); });
    if (!p) throw HttpError("模型不存在");
    // An edit without a key keeps the stored one, since the browser never sees it.
    const std::string key = body.apikey.empty() ? p->apikey : body.apikey;
    // A stored key can be replaced here but not blanked. Path and status have no such fallback and
    // are written as sent, so an edit has to carry both.
    db::OrFail("修改失败", [&] {
      h.Exec("update dravo_llm_providers set apikey=?,apipath=?,status=? where id=?", key, body.apipath, body.status,
             p->id);
    });
  }
  c.Envelope(1, "保存成功", 0);
}

void DeleteLLmProvider(router::Context& c) {
  commonreq req = Bind(c);
  auto p = db::OrFail("供应商错误", [&] { return ProviderById(req.providerid); });
  if (!p) throw HttpError("供应商错误", "no provider " + std::to_string(req.providerid));
  // The row is loaded before deleting because this refusal depends on its issystem column.
  if (p->issystem > 0) throw HttpError("系统供应商不可删除");
  db::OrFail("删除失败", [&] { db::GetDB().Exec("delete from dravo_llm_providers where id=?", p->id); });
  c.Envelope(1, "删除成功");
}

void GetLLmSetModelList(router::Context& c) {
  commonreq req = Bind(c);
  std::string sql = "select * from dravo_llm_models";
  // Conditions and values grow in step, since placeholders are matched by position. The request's
  // text goes into params, not into the SQL string.
  std::vector<db::Value> params;
  std::vector<std::string> where;
  if (!req.provider.empty()) {
    where.push_back("provider=?");
    params.emplace_back(req.provider);
  }
  const std::string keywords = TrimSpaces(req.keywords);
  if (!keywords.empty()) {
    where.push_back("(name like ? or title like ?)");
    params.emplace_back("%" + keywords + "%");
    params.emplace_back("%" + keywords + "%");
  }
  // With provider "p1" and keywords "mini" this appends " where provider=? and (name like ? or
  // title like ?)", bound to p1, %mini%, %mini%. The parentheses matter because "and" binds
  // tighter than "or". Without filters nothing is appended and all models are listed.
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " and " : " where ") + where[i];
  sql += " order by id desc";
  auto rows = db::OrFail("查询失败", [&] { return db::GetDB().QueryValues(sql, params); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    models::LLmModels m;
    FromRow(row, m);
    out.push_back(m);
  }
  router::OrderedEnvelope(c, 1, "查询成功", out);
}

// The provider's own catalogue, read here so that the browser never needs the key.
void GetLLmModelsV2(router::Context& c) {
  commonreq req = Bind(c);
  auto p = db::OrFail("服务商不存在", [&] { return ProviderById(req.providerid); });
  if (!p) throw HttpError("服务商不存在");
  auto handler = NewHandler(*p);
  // NewHandler returns nullptr for a type it has no client for, so this test must precede the call
  // to List.
  if (!handler) throw HttpError("查询失败", "no client for provider type " + p->type);
  std::vector<drive::response::Object> list;
  try {
    list = handler->List();
  } catch (const ProviderError& e) {
    throw HttpError("查询失败", e.what());
  }
  json out = json::array();
  for (const auto& o : list) out.push_back(o);
  c.Envelope(1, "查询成功", out);
}

void AddLLmSetProviderModel(router::Context& c) {
  commonreq req = Bind(c);
  if (req.providerid == 0 || req.models.name.empty()) throw HttpError("参数错误1");
  auto& h = db::GetDB();
  auto p = db::OrFail("服务商不存在", [&] { return ProviderById(req.providerid); });
  if (!p) throw HttpError("服务商不存在", "no provider " + std::to_string(req.providerid));
  std::optional<db::Row> same;
  // A failed lookup is logged and leaves `same` empty, so the insert is still attempted.
  try {
    same = h.QueryOne("select id from dravo_llm_models where provider=? and name=?", p->name, req.models.name);
  } catch (const db::DatabaseError& e) {
    DLOG_ERROR("model " + req.models.name + " of " + p->name + ": " + e.what());
  }
  if (same) throw HttpError("模型已存在");
  const int64_t id = db::OrFail("添加失败", [&] {
    return h
        .Exec("insert into dravo_llm_models (uid,provider,name,title,`group`,addtime,textdelta,capabilities) values "
              "(0,?,?,?,?,?,1,'{}')",
              p->name, req.models.name, req.models.title, req.models.group, Now())
        .last_insert_id;
  });
  if (id <= 0) throw HttpError("添加失败", "no id for the model");
  c.Envelope(1, "添加成功", id);
}

void UpdateLLmSetProviderModel(router::Context& c) {
  commonreq req = Bind(c);
  if (req.providerid == 0 || req.models.id == 0 || req.models.name.empty()) throw HttpError("参数错误1");
  auto& h = db::GetDB();
  auto p = db::OrFail("服务商不存在", [&] { return ProviderById(req.providerid); });
  if (!p) throw HttpError("服务商不存在", "no provider " + std::to_string(req.providerid));
  // Matching on both id and provider name means a model that belongs to another provider counts as
  // not found.
  auto m = db::OrFail("模型不存在", [&] {
    return h.QueryOne("select id from dravo_llm_models where id=? and provider=?", req.models.id, p->name);
  });
  if (!m) throw HttpError("模型不存在");
  // Empty fields fall back to the request's model name: name "m1" with an empty title and group
  // "g" stores title "m1" and group "g". The name column itself is not updated.
  const std::string title = req.models.title.empty() ? req.models.name : req.models.title;
  const std::string group = req.models.group.empty() ? req.models.name : req.models.group;
  try {
    h.Exec("update dravo_llm_models set title=?,`group`=? where id=?", title, group, req.models.id);
  } catch (const db::DatabaseError&) {
    throw HttpError("更新模型失败");
  }
  c.Envelope(1, "修改成功");
}

void DelLLmSetProviderModel(router::Context& c) {
  commonreq req = Bind(c);
  if (req.modelid == 0) throw HttpError("参数错误1");
  auto& h = db::GetDB();
  auto m = db::OrFail("模型不存在", [&] { return h.QueryOne("select id from dravo_llm_models where id=?", req.modelid); });
  // Without this check, deleting an unknown id would match no row and still report success.
  if (!m) throw HttpError("模型不存在", "no model " + std::to_string(req.modelid));
  db::OrFail("删除失败", [&] { h.Exec("delete from dravo_llm_models where id=?", req.modelid); });
  c.Envelope(1, "删除成功");
}

void GetLLmSetDetail(router::Context& c) {
  auto list = db::OrFail("获取失败", [&] { return db::GetDB().Select<models::LLmSetDetail>("select * from dravo_llm_set"); });
  json out = json::array();
  for (auto& s : list) {
    s.optionsfmt = models::LLmModelOptions{};
    out.push_back(s);
  }
  c.Envelope(1, "查询成功", out);
}

void ChangeLLmSet(router::Context& c) {
  models::LLmSetDetail body;
  std::string why;
  if (!BindBody(c, body, &why)) throw HttpError("参数错误", why);
  if (body.label.empty() || body.value.empty()) throw HttpError("参数错误1");
  // A request without options is saved with the default ones, replacing whatever the label had
  // stored.
  const models::LLmModelOptions o = body.optionsfmt.value_or(models::LLmModelOptions{});
  // The keys in their documented order, whatever order the JSON library keeps.
  auto num = [](double d) {
    // Whole numbers lose their fraction: 1.0 becomes "1", while 0.7 goes through the JSON library
    // and stays "0.7". The bound keeps the cast within long long; NaN and infinity fail the test
    // and are dumped as null.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return json(d).dump();
  };
  // Joining by hand needs no escaping because the values are just numbers and booleans.
  const std::string options = std::string("{") + "\"temperature\":" + num(o.temperature) + ",\"top_p\":" + num(o.top_p) +
                              ",\"frequency_penalty\":" + num(o.frequency_penalty) +
                              ",\"presence_penalty\":" + num(o.presence_penalty) +
                              ",\"max_tokens\":" + std::to_string(o.max_tokens) +
                              ",\"historylen\":" + std::to_string(o.historylen) +
                              ",\"enable_top_p\":" + (o.enable_top_p ? "true" : "false") +
                              ",\"enable_temperature\":" + (o.enable_temperature ? "true" : "false") + "}";
  auto& h = db::GetDB();
  std::optional<db::Row> row;
  try {
    row = h.QueryOne("select id from dravo_llm_set where label=?", body.label);
  } catch (const db::DatabaseError& e) {
    DLOG_ERROR("language model setting " + body.label + ": " + e.what());
  }
  // The label acts as the key: a row found above is updated, otherwise one is inserted. A lookup
  // that failed also takes the insert branch.
  db::OrFail("修改失败", [&] {
    if (row) h.Exec("update dravo_llm_set set value=?,options=? where label=?", body.value, options, body.label);
    else h.Exec("insert into dravo_llm_set (label,value,options) values (?,?,?)", body.label, body.value, options);
  });
  c.Envelope(1, "修改成功");
}

}  // namespace dravo::controller::llmapi
