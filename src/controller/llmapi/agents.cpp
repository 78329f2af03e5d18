/*
 * Answers requests about agents: listing them by group, owner or search, adding, changing and
 * deleting them, and making one out of an assistant. Each handler starts with AssistantUser(),
 * which refuses callers without the permission, and writes are tied to the uid it returns. Lists
 * pass through Complete() and then List(); only group lists are cached, and Complete() runs on a
 * cache hit as well. Failures leave the handlers as HttpError, except in the cache and in
 * Complete(), where they are logged or passed over and the list is still sent.
 */
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/llmapi/commonreq.h"
#include "controller/llmapi/llmapi.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/ordered.h"
#include "router/context.h"
#include "router/ordered.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;
using utils::HttpError;
namespace db = database;

// In seconds, one day: a change to an agent of a group can take that long to show in the group's
// cached list, as the writes here do not touch the cache.
constexpr std::chrono::seconds kAgentListLife{86400};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A LIKE pattern that contains `s` (its own "%" and "_" stay wildcards).
std::string Contains(const std::string& s) { return "%" + s + "%"; }

// Each agent's group titles and model, read afresh whatever the list came from.
void Complete(std::vector<models::LLmAgent>& agents) {
  auto& h = db::GetDB();
  for (auto& a : agents) {
    try {
      // Collected aside and moved in only when the whole query succeeded; after an error the agent
      // keeps the groups it came with.
      std::vector<std::string> groups;
      for (const auto& row : h.Query("select g.title from dravo_llm_agent_group_link l join dravo_llm_agent_group g "
                                     "on g.id=l.groupid where l.agentid=?",
                                     a.id))
        groups.push_back(row.Text("title"));
      a.group = std::move(groups);
    } catch (const db::DatabaseError& e) {
      DLOG_ERROR("agent " + std::to_string(a.id) + ": groups: " + e.what());
    }
    if (a.modelid > 0) {
      try {
        a.model = models::GetModelInfo(h, a.modelid);
      } catch (const db::DatabaseError& e) {
        DLOG_ERROR("agent " + std::to_string(a.id) + ": model " + std::to_string(a.modelid) + ": " + e.what());
        // The model may stem from a cached copy, so it is emptied rather than shown as current
        // when it cannot be read.
        a.model = models::LLmModels{};
      }
    }
  }
}

// `group` is a list in every view, empty when the agent is in none. The keys keep the record's
// order.
nlohmann::ordered_json List(const std::vector<models::LLmAgent>& agents) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : agents) {
    nlohmann::ordered_json j = a;
    // An agent without groups turns into null, which clients would have to tell apart from a list.
    if (j["group"].is_null()) j["group"] = nlohmann::ordered_json::array();
    out.push_back(std::move(j));
  }
  return out;
}

// The agent body: the record's keys with their JSON types, `prompt` a text or null.
models::LLmAgent BindAgent(router::Context& c) {
  models::LLmAgent a;
  std::string why;
  if (!BindBody(c, a, &why)) throw HttpError("参数错误", why);
  if (a.title.empty()) throw HttpError("名称不能为空");
  // `prompt` is optional: null and "" are both refused here, although the record can carry either.
  if (!a.prompt || a.prompt->empty()) throw HttpError("提示词不能为空");
  return a;
}

}  // namespace

void GetLLmAgentGroupList(router::Context& c) {
  // Called for its permission check alone; the groups are the same for every user.
  AssistantUser(c);
  std::vector<models::LLmAgentGroup> groups;
  try {
    groups = db::GetDB().Select<models::LLmAgentGroup>("select * from dravo_llm_agent_group order by id asc");
  } catch (const db::DatabaseError&) {
    throw HttpError("获取失败");
  }
  json out = json::array();
  for (const auto& g : groups) out.push_back(g);
  c.Envelope(1, "获取成功", out);
}

void GetLLmAgetnList(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req;
  if (!BindBody(c, req)) throw HttpError("参数错误");
  auto& h = db::GetDB();
  std::vector<models::LLmAgent> agents;
  // Group 5 is kept under "agentlist_5". The uid is not part of the key, which works because the
  // group query does not depend on the caller; the two other views do and stay uncached.
  const std::string key = "agentlist_" + std::to_string(req.groupid);
  bool cached = false;
  if (req.groupid > 0) {
    if (auto hit = drive::cache::Get(key)) {
      // Parsing without exceptions: a damaged entry becomes a discarded value, fails the array
      // test and is treated as a miss.
      json j = json::parse(*hit, nullptr, false);
      if (j.is_array()) {
        try {
          agents = j.get<std::vector<models::LLmAgent>>();
          cached = true;
        } catch (const json::exception&) {
          // An entry that no longer fits the record is a miss too; the database read below then
          // replaces it.
          agents.clear();
        }
      }
    }
  }
  if (!cached) {
    db::OrFail("获取失败", [&] {
      if (req.groupid > 0) {
        agents = h.Select<models::LLmAgent>(
            "select a.*,g.title as username from dravo_llm_agent a join dravo_llm_agent_group_link l on l.agentid=a.id "
            "join dravo_llm_agent_group g on g.id=l.groupid where l.groupid=? and a.status=1 order by a.sort desc,a.id "
            "desc",
            req.groupid);
      } else if (req.groupid == 0) {
        // Group 0 means the caller's own agents, of any status; a negative group means the search
        // below, over the caller's agents and the shared ones stored with uid 0.
        agents = h.Select<models::LLmAgent>("select * from dravo_llm_agent where uid=? order by sort desc,id desc", uid);
      } else {
        const std::string keywords = TrimSpaces(req.keywords);
        if (keywords.empty()) {
          agents = h.Select<models::LLmAgent>(
              "select * from dravo_llm_agent where uid=? or uid=0 order by uid desc,sort desc,id desc limit 50", uid);
        } else {
          // The brackets matter: AND binds tighter than OR, so without them a matching description
          // would bring in other users' agents. Sorting by uid downwards puts the caller's rows
          // before those of uid 0.
          agents = h.Select<models::LLmAgent>(
              "select * from dravo_llm_agent where (uid=? or uid=0) and (title like ? or description like ?) order by "
              "uid desc,sort desc,id desc",
              uid, Contains(keywords), Contains(keywords));
        }
      }
    });
  }
  Complete(agents);
  // A hit is not written back, so an entry's life runs from the last database read and cannot be
  // prolonged by readers.
  if (req.groupid > 0 && !cached) {
    std::string err;
    if (!drive::cache::Set(key, List(agents).dump(), kAgentListLife, &err)) DLOG_ERROR("agent list not cached: " + err);
  }
  router::OrderedEnvelope(c, 1, "获取成功", List(agents));
}

void AddLLmAgent(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  models::LLmAgent a = BindAgent(c);
  models::LLmModels def;
  db::OrFail("默认模型错误", [&] { def = models::GetDefModel(db::GetDB(), "defaultmodel"); });
  // The options column holds JSON text, so a model without options gives an empty object instead
  // of an empty string.
  const std::string options = def.options.empty() ? "{}" : def.options;
  db::OrFail("添加失败", [&] {
    // Model and options come from the default model; whatever the body says about them is not used
    // for a new agent.
    db::GetDB().Exec(
        "insert into dravo_llm_agent (uid,title,description,prompt,emoji,modelid,modeloptions,addtime,status) values "
        "(?,?,?,?,?,?,?,?,1)",
        uid, a.title, a.description, a.prompt, a.emoji, def.id, options, Now());
  });
  c.Envelope(1, "添加成功");
}

void SaveLLmAgent(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  models::LLmAgent a = BindAgent(c);
  auto& h = db::GetDB();
  // Looked up first because an update that matches no row raises no error and would be answered as
  // saved. Shared agents (uid 0) fail this test for ordinary users.
  auto own = db::OrFail("智能体不存在", [&] {
    return h.QueryOne("select id from dravo_llm_agent where id=? and uid=?", a.id, uid);
  });
  if (!own) throw HttpError("智能体不存在");
  db::OrFail("修改失败", [&] {
    h.Exec("update dravo_llm_agent set title=?,description=?,prompt=?,emoji=?,modelid=?,modeloptions=? where id=? and "
           "uid=?",
           a.title, a.description, a.prompt, a.emoji, a.modelid, a.modeloptions, a.id, uid);
  });
  c.Envelope(1, "保存成功");
}

void AddLLmAgentByAssistant(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req;
  std::string why;
  if (!BindBody(c, req, &why)) throw HttpError("参数错误", why);
  auto& h = db::GetDB();
  auto a = db::OrFail("助手不存在", [&] {
    return h.Get<models::LLmAssistant>("select * from dravo_llm_assistant where id=? and uid=?", req.assistantid, uid);
  });
  if (!a) throw HttpError("助手不存在");
  db::OrFail("添加失败", [&] {
    // The values are copied, so later changes to the assistant do not reach the agent.
    h.Exec("insert into dravo_llm_agent (uid,title,description,prompt,emoji,modelid,modeloptions,addtime,status) values "
           "(?,?,?,?,?,?,?,?,1)",
           uid, a->title, a->description, a->prompt, a->emoji, a->modelid, a->modeloptions, Now());
  });
  c.Envelope(1, "添加成功");
}

void DelLLmAgent(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req;
  if (!BindBody(c, req)) throw HttpError("参数错误");
  // The uid in the condition confines the delete to the caller's agents; when nothing matches, the
  // answer is still success.
  db::OrFail("删除失败", [&] { db::GetDB().Exec("delete from dravo_llm_agent where id=? and uid=?", req.agentid, uid); });
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::llmapi
