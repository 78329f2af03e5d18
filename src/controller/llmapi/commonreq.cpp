#include "controller/llmapi/commonreq.h"

#include <nlohmann/json.hpp>

#include "controller/user/rules.h"
#include "controller/util/request.h"
#include "router/http/context.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;

[[noreturn]] void WrongType(const json& j, const char* key, const char* want) {
  throw json::type_error::create(302, std::string("field ") + key + " must be " + want, &j);
}

template <class T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) WrongType(j, key, "an integer");
    out = it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) WrongType(j, key, "a boolean");
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) WrongType(j, key, "a string");
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    if (!it->is_array()) WrongType(j, key, "a list");
    for (const auto& v : *it) {
      if (!v.is_number_integer()) WrongType(j, key, "a list of integers");
      out.push_back(v.template get<int64_t>());
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array()) WrongType(j, key, "a list");
    for (const auto& v : *it) {
      if (!v.is_string()) WrongType(j, key, "a list of strings");
      out.push_back(v.template get<std::string>());
    }
  } else {
    if (!it->is_object()) WrongType(j, key, "an object");
    out = it->template get<T>();
  }
}

}  // namespace

void from_json(const json& j, commonreq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  Read(j, "id", r.id);
  Read(j, "page", r.page);
  Read(j, "limit", r.limit);
  Read(j, "friendid", r.friendid);
  Read(j, "msgid", r.msgid);
  Read(j, "keywords", r.keywords);
  Read(j, "touid", r.touid);
  Read(j, "fileid", r.fileid);
  Read(j, "filename", r.filename);
  Read(j, "filesize", r.filesize);
  Read(j, "extension", r.extension);
  Read(j, "msgtype", r.msgtype);
  Read(j, "recenttime", r.recenttime);
  Read(j, "agree", r.agree);
  Read(j, "chatid", r.chatid);
  Read(j, "message", r.message);
  Read(j, "title", r.title);
  Read(j, "uids", r.uids);
  Read(j, "groupid", r.groupid);
  Read(j, "uid", r.uid);
  Read(j, "model", r.model);
  Read(j, "assistantid", r.assistantid);
  Read(j, "name", r.name);
  Read(j, "apipath", r.apipath);
  Read(j, "apikey", r.apikey);
  Read(j, "leixing", r.leixing);
  Read(j, "agentid", r.agentid);
  Read(j, "msgoption", r.msgoption);
  Read(j, "provider", r.provider);
  Read(j, "providerid", r.providerid);
  Read(j, "models", r.models);
  Read(j, "modelid", r.modelid);
  Read(j, "topicid", r.topicid);
  Read(j, "requestid", r.requestid);
  Read(j, "isnewtopic", r.isnewtopic);
}

template <class T>
bool BindBody(router::Context& c, T& out, std::string* why) {
  json body;
  std::string reason;
  if (!c.ShouldBindJSON(body, &reason) || !body.is_object()) {
    if (why) *why = reason.empty() ? "the body is not a JSON object" : reason;
    return false;
  }
  try {
    out = body.get<T>();
  } catch (const json::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  return true;
}

template bool BindBody<commonreq>(router::Context&, commonreq&, std::string*);
template bool BindBody<models::LLmAssistant>(router::Context&, models::LLmAssistant&, std::string*);
template bool BindBody<models::LLmAgent>(router::Context&, models::LLmAgent&, std::string*);
template bool BindBody<models::LLmProviders>(router::Context&, models::LLmProviders&, std::string*);
template bool BindBody<models::LLmSetDetail>(router::Context&, models::LLmSetDetail&, std::string*);

int64_t AssistantUser(router::Context& c) {
  const int64_t uid = util::UserID(c);
  if (!user::CheckAuth(uid, "canchatgpt")) throw router::HttpError("您没有使用助手权限");
  return uid;
}

std::string TrimSpaces(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace dravo::controller::llmapi
