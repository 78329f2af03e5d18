/*
 * Fills a Commpnreq from a JSON body key by key, leaving type checks to the router::bind helpers.
 * The key strings are the wire names clients send, so renaming one changes the interface.
 */
#include "controller/chat/request.h"

#include <nlohmann/json.hpp>

#include "router/common_post.h"

namespace dravo::controller::chat {

using nlohmann::json;

void from_json(const json& j, Commpnreq& r) {
  // Checked before any key is read, so an array or a scalar is rejected as a whole. It throws the
  // same exception type that callers already expect for a wrongly typed key.
  if (!j.is_object()) throw json::type_error::create(302, "body must be a JSON object", &j);
  using namespace router::bind;
  IntNoFraction(j, "id", r.id);
  IntNoFraction(j, "page", r.page);
  IntNoFraction(j, "limit", r.limit);
  IntNoFraction(j, "friendid", r.friendid);
  IntNoFraction(j, "msgid", r.msgid);
  Text(j, "keywords", r.keywords);
  IntNoFraction(j, "touid", r.touid);
  Text(j, "fileid", r.fileid);
  Text(j, "filename", r.filename);
  IntNoFraction(j, "filesize", r.filesize);
  Text(j, "extension", r.extension);
  Text(j, "msgtype", r.msgtype);
  IntNoFraction(j, "recenttime", r.recenttime);
  Bool(j, "agree", r.agree);
  IntNoFraction(j, "chatid", r.chatid);
  Text(j, "message", r.message);
  Text(j, "title", r.title);
  IntsNoFraction(j, "uids", r.uids);
  IntNoFraction(j, "groupid", r.groupid);
  IntNoFraction(j, "uid", r.uid);
}

}  // namespace dravo::controller::chat
