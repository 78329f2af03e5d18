/*
 * Turns request bodies into records and holds two small helpers shared by the assistant's
 * handlers. BindBody() passes a callback to the router's binder; for a commonreq the conversion
 * runs from_json(), which binds the chat keys first and then the assistant's own. Type errors
 * thrown on the way make the whole bind fail.
 */
#include "controller/llmapi/commonreq.h"

#include <nlohmann/json.hpp>

#include "controller/user/rules.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/request.h"

namespace dravo::controller::llmapi {

namespace {

using nlohmann::json;

// The two record-valued keys ("msgoption", "models"): an object bound by its own record.
template <class T>
void Object(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key or null leaves `out` at its default; any other non-object is an error. 302 is
  // the JSON library's own number for a type mismatch.
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw json::type_error::create(302, std::string("field ") + key + " must be an object", &j);
  out = it->template get<T>();
}

}  // namespace

void from_json(const json& j, commonreq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  using namespace router::bind;
  chat::from_json(j, static_cast<chat::Commpnreq&>(r));
  Texts(j, "model", r.model);
  IntNoFraction(j, "assistantid", r.assistantid);
  Text(j, "name", r.name);
  Text(j, "apipath", r.apipath);
  Text(j, "apikey", r.apikey);
  Text(j, "leixing", r.leixing);
  IntNoFraction(j, "agentid", r.agentid);
  Object(j, "msgoption", r.msgoption);
  Text(j, "provider", r.provider);
  IntNoFraction(j, "providerid", r.providerid);
  Object(j, "models", r.models);
  IntNoFraction(j, "modelid", r.modelid);
  IntNoFraction(j, "topicid", r.topicid);
  Text(j, "requestid", r.requestid);
  Bool(j, "isnewtopic", r.isnewtopic);
}

template <class T>
bool BindBody(router::Context& c, T& out, std::string* why) {
  return router::BindBody(c, false, [&out](const json& body) {
    if (!body.is_object()) throw json::type_error::create(302, "the body is not a JSON object", &body);
    // `out` is assigned only after the conversion succeeded, so a failed conversion leaves it as
    // it was.
    out = body.get<T>();
  }, why);
}

// The template's body lives in this file, so each record type needs a line here; a handler binding
// another type would compile but not link.
template bool BindBody<commonreq>(router::Context&, commonreq&, std::string*);
template bool BindBody<models::LLmAssistant>(router::Context&, models::LLmAssistant&, std::string*);
template bool BindBody<models::LLmAgent>(router::Context&, models::LLmAgent&, std::string*);
template bool BindBody<models::LLmProviders>(router::Context&, models::LLmProviders&, std::string*);
template bool BindBody<models::LLmSetDetail>(router::Context&, models::LLmSetDetail&, std::string*);

int64_t AssistantUser(router::Context& c) {
  const int64_t uid = router::UserID(c);
  if (!user::CheckAuth(uid, "canchatgpt")) throw utils::HttpError("您没有使用助手权限");
  return uid;
}

std::string TrimSpaces(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  // Empty or all spaces: there is no first character to cut from.
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace dravo::controller::llmapi
