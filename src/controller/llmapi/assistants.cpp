/*
 * Serves the assistant's data: default model, assistants, their topics, and the messages with
 * their blocks. Handlers check the permission, bind the body, run SQL restricted to the caller's
 * uid and answer with an envelope or an HttpError. Model ids stored in rows are resolved on
 * reading through FindModel() or ModelOrDefault(), so a row may outlive its model. Two of the list
 * handlers also write: they create a first assistant or topic under FirstRowsLock() when there is
 * none. Deleting messages also removes their attached files, whose paths must be read before the
 * rows go.
 */
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "controller/llmapi/commonreq.h"
#include "controller/llmapi/llmapi.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/ordered.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"
#include "utils/paging.h"
#include "utils/paths.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;
using utils::HttpError;
namespace db = database;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The default model, or nullopt when the setting names none that exists.
std::optional<models::LLmModels> DefaultModel(std::string* why = nullptr) {
  try {
    // GetDefModel() reports a missing default by DatabaseError, which becomes nullopt here;
    // callers that want the reason in their refusal pass `why`.
    return models::GetDefModel(db::GetDB(), "");
  } catch (const db::DatabaseError& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

std::optional<models::LLmModels> FindModel(int64_t id) {
  // Zero or less stands for "no model chosen" and is answered without a query or a log entry.
  if (id <= 0) return std::nullopt;
  try {
    return models::GetModelInfo(db::GetDB(), id);
  } catch (const db::DatabaseError& e) {
    DLOG_ERROR("model " + std::to_string(id) + ": " + e.what());
    // A model that is gone and a failed query look alike to the caller; the log holds the
    // difference.
    return std::nullopt;
  }
}

// Assistants and topics fall back to the default model; messages to an empty record.
models::LLmModels ModelOrDefault(int64_t id, const models::LLmModels& def) {
  auto m = FindModel(id);
  return m ? *m : def;
}

std::optional<models::LLmAssistant> OwnAssistant(int64_t id, int64_t uid) {
  // With the uid in the condition, another user's assistant looks the same as one that does not
  // exist.
  return db::GetDB().Get<models::LLmAssistant>("select * from dravo_llm_assistant where id=? and uid=?", id, uid);
}

commonreq Bind(router::Context& c, const char* refusal, bool log = false) {
  commonreq req;
  std::string why;
  // `refusal` is what the user reads; the reason for the failed bind goes along only when `log` is
  // set.
  if (!BindBody(c, req, &why)) throw HttpError(refusal, log ? why : std::string());
  return req;
}

json List(const auto& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

// Models and assistants keep their keys in the record's order.
nlohmann::ordered_json OrderedList(const auto& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

// The first assistant of a user and the first topic of an assistant are made once even when two
// lists arrive together.
std::mutex& FirstRowsLock() {
  // One mutex for all users and both kinds of row. It is local to this process, and is taken only
  // after a first read came back empty, so ordinary lists do not wait on it.
  static std::mutex m;
  return m;
}

models::LLmMsgList InsertTopic(const models::LLmAssistant& a, int64_t uid, const models::LLmModels& def) {
  // The record is filled first and the insert takes its values from it, so the returned topic
  // matches the stored row without another read.
  models::LLmMsgList t;
  t.uid = uid;
  t.assistantid = a.id;
  t.assistantname = a.title;
  // The assistant's model id is stored as it is, even if that model no longer exists; only
  // `t.model`, set below for the answer, falls back to `def`.
  t.modelid = a.modelid;
  t.title = "默认话题";
  t.addtime = t.edittime = Now();
  t.id = db::OrFail("添加失败", [&] {
    return db::GetDB()
        .Exec("insert into dravo_llm_msglist (uid,assistantid,assistantname,modelid,title,addtime,edittime,sort) "
              "values (?,?,?,?,?,?,?,0)",
              t.uid, t.assistantid, t.assistantname, t.modelid, t.title, t.addtime, t.edittime)
        .last_insert_id;
  });
  t.model = ModelOrDefault(a.modelid, def);
  return t;
}

// Removes the attached files of `blocks` that lie beneath the attachments folder.
void RemoveAttachments(const std::vector<models::LLmMessageBlocks>& blocks) {
  std::filesystem::path root;
  try {
    root = std::filesystem::path(settings::GetConfig().tmppath) / "llm";
  } catch (const std::exception&) {
    // Without a configured folder nothing can be shown to lie beneath it, so no file is removed.
    return;
  }
  for (const auto& b : blocks) {
    if (b.fileuri.empty()) continue;
    std::filesystem::path p(b.fileuri);
    // Compared by path text, after "." and ".." are resolved. With the root "/t/llm",
    // "/t/llm/a/b.png" gives "a/b.png" and is taken, while "/t/llm/../b.png" becomes "/t/b.png",
    // gives "../b.png" and is skipped. A relative path measured against an absolute root gives an
    // empty result and is skipped too.
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
    // The folder is opened beneath the root, so that no link inside it leads elsewhere; the file
    // itself is unlinked there (a folder or a missing file is left alone).
    const std::filesystem::path parent = rel.parent_path();
    // A file directly in the root has no parent part, so the root itself is opened; for "a/b.png"
    // the folder "a" is.
    int dir = parent.empty() ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : utils::OpenBeneath(root, parent.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Removal is best effort: a folder that cannot be opened skips this file and the loop goes on
    // with the others.
    if (dir < 0) continue;
    ::unlinkat(dir, rel.filename().c_str(), 0);
    ::close(dir);
  }
}

}  // namespace

void GetDefModel(router::Context& c) {
  AssistantUser(c);
  std::string why;
  auto def = DefaultModel(&why);
  if (!def) throw HttpError("获取失败", why);
  router::OrderedEnvelope(c, 1, "获取成功", *def);
}

void GetLLmAssistantList(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  auto def = DefaultModel();
  // Status 2, apart from the usual refusal, tells the client that a default model has to be set
  // first.
  if (!def) throw HttpError(200, 2, "未设置默认模型");
  // Both numbers must be at least 1 for the request's limit to count; page 2 with limit 0 falls
  // back to 50 rows.
  const bool windowed = req.page >= 1 && req.limit >= 1;
  const int64_t limit = windowed ? req.limit : 50;
  const int64_t offset = utils::PageOffset(req.page, req.limit);
  // Kept as a lambda because the same window is read again under the lock.
  auto read = [&] {
    return db::OrFail("获取失败", [&] {
      return db::GetDB().Select<models::LLmAssistant>(
          "select a.*,coalesce(u.username,'') as username from dravo_llm_assistant a left join dravo_users u on "
          "u.id=a.uid where a.uid=? order by a.id desc limit ? offset ?",
          uid, limit, offset);
    });
  };
  auto list = read();
  // Only an empty first window means the user has no assistants; an empty later page is just past
  // the end and must not create one.
  if (list.empty() && offset == 0) {
    std::lock_guard lock(FirstRowsLock());
    // Another request may have inserted the row while this one waited for the lock. Without this
    // second read both would insert a first assistant.
    list = read();
    if (list.empty()) {
      models::LLmAssistant a;
      a.uid = uid;
      a.title = "默认助手";
      a.description = "这是您的第一个助手，可以根据您的需求进行修改。";
      // Starts with the default model in both fields: `modelid` is the one that can be changed
      // later, `defmodelid` the one it was created with.
      a.modelid = a.defmodelid = def->id;
      a.modeloptions = def->options;
      a.addtime = a.edittime = Now();
      a.status = 1;
      a.id = db::OrFail("获取失败", [&] {
        return db::GetDB()
            .Exec("insert into dravo_llm_assistant (uid,title,description,prompt,emoji,modelid,modeloptions,defmodelid,"
                  "addtime,edittime,status,leixing) values (?,?,?,NULL,'',?,?,?,?,?,1,'')",
                  a.uid, a.title, a.description, a.modelid, a.modeloptions, a.defmodelid, a.addtime, a.edittime)
            .last_insert_id;
      });
      list.push_back(std::move(a));
    }
  }
  // Runs after the creation above, so a newly made assistant gets its models filled in as well.
  for (auto& a : list) {
    a.defmodel = ModelOrDefault(a.defmodelid, *def);
    a.model = ModelOrDefault(a.modelid, *def);
  }
  router::OrderedJSON(c, 200, nlohmann::ordered_json{
                  {"data", OrderedList(list)}, {"defmodel", *def}, {"msg", "获取成功"}, {"status", 1}});
}

void GetLLmModelsList(router::Context& c) {
  AssistantUser(c);
  auto models = db::OrFail("获取失败", [&] {
    // The join drops models whose provider is missing or does not have status 1.
    return db::GetDB().Select<models::LLmModels>(
        "select m.*,p.title as providertitle from dravo_llm_models m join dravo_llm_providers p on p.name=m.provider "
        "where p.status=1");
  });
  auto def = DefaultModel();
  if (!def) {
    // Unlike the assistant list, this one still sends the models along with status 2, so that the
    // client has something to choose a default from.
    router::OrderedJSON(c, 200, nlohmann::ordered_json{{"data", OrderedList(models)}, {"msg", "设置默认模型"}, {"status", 2}});
    return;
  }
  router::OrderedJSON(c, 200, nlohmann::ordered_json{
                  {"data", OrderedList(models)}, {"defmodel", *def}, {"msg", "获取成功"}, {"status", 1}});
}

void GetLLmAssistantTopics(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  if (req.assistantid == 0) throw HttpError("请选择助手");
  // The topics are read by `a->id` only after this check, and a topic made below takes its title
  // and model from the assistant.
  auto a = db::OrFail("助手不存在", [&] { return OwnAssistant(req.assistantid, uid); });
  if (!a) throw HttpError("助手不存在");
  auto read = [&] {
    return db::OrFail("数据获取失败", [&] {
      return db::GetDB().Select<models::LLmMsgList>(
          "select * from dravo_llm_msglist where uid=? and assistantid=? order by id desc limit 10", uid, a->id);
    });
  };
  auto topics = read();
  std::string why;
  // Needed before the lock is taken, because InsertTopic() wants a fallback; without a default
  // model the request is refused even if topics exist.
  auto def = DefaultModel(&why);
  if (!def) throw HttpError("数据获取失败", why);
  if (topics.empty()) {
    std::lock_guard lock(FirstRowsLock());
    // Read again under the lock, for the same reason as the first assistant.
    topics = read();
    if (topics.empty()) {
      try {
        topics.push_back(InsertTopic(*a, uid, *def));
      } catch (const HttpError& e) {
        // InsertTopic() refuses with the text for a failed addition, but the user only asked for a
        // list. The text is exchanged and the detail kept.
        throw HttpError("数据获取失败", e.detail);
      }
    }
  }
  for (auto& t : topics) t.model = ModelOrDefault(t.modelid, *def);
  c.Envelope(1, "获取成功", List(topics));
}

void GetLLmTopicInfo(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  auto t = db::OrFail("获取失败", [&] {
    return db::GetDB().Get<models::LLmMsgList>("select * from dravo_llm_msglist where id=? and uid=?", req.topicid,
                                               uid);
  });
  // The user sees the same text as for a failed query; the detail tells the two apart.
  if (!t) throw HttpError("获取失败", "no topic " + std::to_string(req.topicid));
  std::string why;
  auto def = DefaultModel(&why);
  if (!def) throw HttpError("数据获取失败", why);
  t->model = ModelOrDefault(t->modelid, *def);
  c.Envelope(1, "获取成功", *t);
}

void ChangeLLmMsgModel(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  if (req.topicid == 0 || req.modelid == 0) throw HttpError("参数错误");
  db::OrFail("设置失败", [&] {
    // The model's existence is not checked here. A topic pointing to an unknown model is shown
    // with the default one when it is read.
    db::GetDB().Exec("update dravo_llm_msglist set modelid=? where id=? and uid=?", req.modelid, req.topicid, uid);
  });
  c.Envelope(1, "设置成功");
}

void GetLLmMessageList(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "数据获取失败", true);
  if (req.topicid < 1) throw HttpError("请选择会话");
  const bool windowed = req.page >= 1 && req.limit >= 1;
  // Without a usable page and limit the 20 newest messages are returned, newest first, because the
  // query sorts by id downwards.
  const int64_t limit = windowed ? req.limit : 20;
  const int64_t offset = utils::PageOffset(req.page, req.limit);
  auto& h = db::GetDB();
  auto messages = db::OrFail("数据获取失败", [&] {
    return h.Select<models::LLmMessage>(
        "select * from dravo_llm_message where uid=? and msgid=? order by id desc limit ? offset ?", uid, req.topicid,
        limit, offset);
  });
  for (auto& m : messages) {
    // One query per message, so the page size also sets the number of queries. Blocks come oldest
    // first, the order in which they make up the message, though the messages run the other way.
    m.blocks = db::OrFail("数据获取失败", [&] {
      return h.Select<models::LLmMessageBlocks>(
          "select * from dravo_llm_message_blocks where messageid=? and uid=? order by id asc", m.id, uid);
    });
    // There is no fallback to the default model here: showing it would name a model that did not
    // write the message.
    if (auto model = FindModel(m.modelid)) m.model = *model;
  }
  c.Envelope(1, "获取成功", List(messages));
}

void AddNewLLmAssistant(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  models::LLmAssistant a;
  a.title = "默认助手";
  a.description = "默认助手";
  a.prompt = "";
  // An agent only supplies starting values. If it is missing, belongs to someone else or cannot be
  // read, the plain default assistant is created instead of a refusal.
  if (req.agentid > 0) {
    std::optional<models::LLmAgent> agent;
    try {
      agent = db::GetDB().Get<models::LLmAgent>("select * from dravo_llm_agent where id=? and (uid=? or uid=0)",
                                                req.agentid, uid);
    } catch (const db::DatabaseError& e) {
      DLOG_ERROR("assistant agent " + std::to_string(req.agentid) + ": " + e.what());
    }
    if (agent) {
      a.title = agent->title;
      a.description = agent->description;
      a.prompt = agent->prompt;
      a.modelid = agent->modelid;
      a.modeloptions = agent->modeloptions;
    }
  }
  models::LLmModels model;
  // No model from the agent means the default one. An agent that names a model must name an
  // existing one, since this branch refuses where the reading handlers would fall back.
  if (a.modelid < 1) {
    std::string why;
    auto def = DefaultModel(&why);
    if (!def) throw HttpError(200, 2, "未设置默认模型", why);
    model = *def;
  } else {
    auto m = FindModel(a.modelid);
    if (!m) throw HttpError("模型不存在", "no model " + std::to_string(a.modelid));
    model = *m;
  }
  // Options are taken from the agent, else from the model, else "{}", so that the column holds a
  // JSON object and not an empty text.
  if (a.modeloptions.empty()) a.modeloptions = model.options.empty() ? "{}" : model.options;
  a.uid = uid;
  // `defmodelid` remembers the model at creation; SaveLLmAssistant() later changes `modelid`
  // alone.
  a.modelid = a.defmodelid = model.id;
  a.addtime = a.edittime = Now();
  a.status = 1;
  a.id = db::OrFail("添加失败", [&] {
    return db::GetDB()
        .Exec("insert into dravo_llm_assistant (uid,title,description,prompt,emoji,modelid,modeloptions,defmodelid,"
              "addtime,edittime,status,leixing) values (?,?,?,?,'',?,?,?,?,?,1,'')",
              a.uid, a.title, a.description, a.prompt, a.modelid, a.modeloptions, a.defmodelid, a.addtime, a.edittime)
        .last_insert_id;
  });
  // The client continues with this id, so an insert that yields none is treated as failed.
  if (a.id <= 0) throw HttpError("添加失败", "no id for the assistant");
  router::OrderedEnvelope(c, 1, "添加成功", a);
}

void NewLLmTopic(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  // Without this check a topic could be attached to an assistant of another user.
  auto a = db::OrFail("助手不存在", [&] { return OwnAssistant(req.assistantid, uid); });
  if (!a) throw HttpError("助手不存在");
  std::string why;
  auto def = DefaultModel(&why);
  if (!def) throw HttpError("数据获取失败", why);
  c.Envelope(1, "添加成功", InsertTopic(*a, uid, *def));
}

void DelLLmAssistant(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  db::OrFail("删除失败", [&] { db::GetDB().Exec("delete from dravo_llm_assistant where id=? and uid=?", req.id, uid); });
  c.Envelope(1, "删除成功");
}

void DelLLmTopic(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误");
  db::OrFail("删除话题失败", [&] { db::GetDB().Exec("delete from dravo_llm_msglist where id=? and uid=?", req.id, uid); });
  c.Envelope(1, "删除成功");
}

void DelLLmMessage(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误", true);
  auto& h = db::GetDB();
  // Ownership is settled here, which is why the block query below can go by message id alone.
  auto m = db::OrFail("消息错误", [&] {
    return h.Get<models::LLmMessage>("select * from dravo_llm_message where id=? and uid=?", req.id, uid);
  });
  if (!m) throw HttpError("消息错误", "no message " + std::to_string(req.id));
  auto blocks = db::OrFail("消息错误", [&] {
    return h.Select<models::LLmMessageBlocks>("select * from dravo_llm_message_blocks where messageid=?", m->id);
  });
  // The blocks are already in memory and the files still on disk. If the delete fails, the refusal
  // leaves before RemoveAttachments(), so a message that stays keeps its files.
  db::OrFail("删除失败", [&] { h.Exec("delete from dravo_llm_message where id=? and uid=?", m->id, uid); });
  RemoveAttachments(blocks);
  c.Envelope(1, "删除成功");
}

void ClearLLmTopicMessage(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误", true);
  auto& h = db::GetDB();
  // Must come before the delete: the join finds the blocks through the message rows, and once
  // these are gone it would return nothing and the files would stay behind. `req.id` is the
  // topic's id here, not a message's.
  auto blocks = db::OrFail("消息错误", [&] {
    return h.Select<models::LLmMessageBlocks>(
        "select b.* from dravo_llm_message_blocks b join dravo_llm_message m on m.id=b.messageid where m.msgid=? and "
        "m.uid=?",
        req.id, uid);
  });
  db::OrFail("删除失败", [&] { h.Exec("delete from dravo_llm_message where msgid=? and uid=?", req.id, uid); });
  RemoveAttachments(blocks);
  c.Envelope(1, "清除成功");
}

void SaveLLmAssistant(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  models::LLmAssistant body;
  std::string why;
  if (!BindBody(c, body, &why)) throw HttpError("参数错误", why);
  if (body.title.empty()) throw HttpError("名称不能为空");
  // Saving demands a prompt, although a default assistant is created with an empty or null one.
  if (!body.prompt || body.prompt->empty()) throw HttpError("提示词不能为空");
  // An update that matches no row is no error, so a foreign or unknown id has to be caught here.
  auto a = db::OrFail("助手不存在", [&] { return OwnAssistant(body.id, uid); });
  if (!a) throw HttpError("助手不存在");
  db::OrFail("修改失败", [&] {
    db::GetDB().Exec(
        "update dravo_llm_assistant set title=?,description=?,prompt=?,emoji=?,modelid=?,modeloptions=? where id=? and "
        "uid=?",
        body.title, body.description, body.prompt, body.emoji, body.modelid, body.modeloptions, a->id, uid);
  });
  c.Envelope(1, "保存成功");
}

void ChangeLLmTopicTitle(router::Context& c) {
  const int64_t uid = AssistantUser(c);
  commonreq req = Bind(c, "参数错误", true);
  const std::string title = TrimSpaces(req.title);
  // Tested after trimming, so a title made of spaces only is refused.
  if (req.id < 1 || title.empty()) throw HttpError("参数错误");
  auto& h = db::GetDB();
  auto t = db::OrFail("参数错误", [&] {
    return h.Get<models::LLmMsgList>("select * from dravo_llm_msglist where id=? and uid=?", req.id, uid);
  });
  if (!t) throw HttpError("参数错误");
  // An unchanged title is answered as success without a write.
  if (t->title != title) {
    db::OrFail("修改失败", [&] { h.Exec("update dravo_llm_msglist set title=? where id=? and uid=?", title, t->id, uid); });
  }
  c.Envelope(1, "修改成功");
}

}  // namespace dravo::controller::llmapi
