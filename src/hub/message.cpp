/*
 * Builds the JSON text of outbound hub messages, wraps text in websocket framing, and reads the
 * JSON that clients send. Encoding runs from a Message through the shared envelope to bytes, which
 * become a Frame and can then be appended to a Burst. Decoding parses without exceptions:
 * malformed text gives a false result, or an inbound frame with no keys. The synclist readers fill
 * a local value first and hand it over only once everything in it has been accepted, so a caller's
 * list or entry survives a bad input.
 */
#include "hub/message.h"

#include <nlohmann/json.hpp>

namespace dravo::hub {

namespace {

// Insertion order is the key order of the output, so these lines must stay in wire order; the
// encoders append data and addtime afterwards.
nlohmann::ordered_json Envelope(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!m.Sender.empty()) j["sender"] = m.Sender;
  if (!m.Nickname.empty()) j["nickname"] = m.Nickname;
  if (!m.Avatar.empty()) j["avatar"] = m.Avatar;
  if (!m.Recipient.empty()) j["recipient"] = m.Recipient;
  if (!m.Type.empty()) j["type"] = m.Type;
  if (!m.Msg.empty()) j["message"] = m.Msg;
  return j;
}

// The key, when present, must hold a value of the wanted kind; an absent key keeps the default.
bool TakeText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool TakeInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // The parser stores a non-negative integer as unsigned, so the upper bound is checked before the
  // cast: 9223372036854775808 is refused instead of turning negative. Fractions such as 1.0 fail
  // the integer test below.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool FromJson(const nlohmann::json& j, Synclist& s) {
  if (!j.is_object()) return false;
  Synclist r;
  bool ok = TakeText(j, "leixing", r.Leixing) && TakeText(j, "localpath", r.Localpath) &&
            TakeInt(j, "driveid", r.Driveid) && TakeText(j, "drivename", r.Drivename) &&
            TakeText(j, "folderid", r.Folderid) && TakeText(j, "folderpath", r.Folderpath) &&
            TakeText(j, "foldername", r.Foldername) && TakeInt(j, "libid", r.Libid) &&
            TakeText(j, "libraryname", r.Libraryname);
  if (!ok) return false;
  s = std::move(r);
  return true;
}

// The entries of a top-level JSON array, counted without parsing: commas outside strings and
// nested values. Text that is not an array counts 0 (the parser then refuses it).
size_t CountTopLevelEntries(std::string_view text) {
  size_t entries = 0, depth = 0;
  bool in_string = false, escaped = false, any = false;
  for (char ch : text) {
    // Inside a string only an unescaped quote matters: the quote in \" is skipped through the
    // escaped flag, and brackets and commas there count for nothing.
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case '"': in_string = true; any = any || depth == 1; break;
      case '[': case '{':
        if (depth == 1) any = true;
        ++depth;
        break;
      case ']': case '}':
        // The depth is unsigned, so a stray closing bracket must not take it below zero.
        if (depth > 0) --depth;
        break;
      case ',':
        // For [1,[2,3],"a,b"] only the two commas at depth 1 count, which gives 3 entries.
        if (depth == 1) ++entries;
        break;
      case ' ': case '\t': case '\r': case '\n': break;
      default:
        if (depth == 1) any = true;
    }
  }
  // Without the any flag, [] would count as one entry, just like [1].
  return any ? entries + 1 : 0;
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  nlohmann::ordered_json j = Envelope(m);
  if (m.Addtime != 0) j["addtime"] = m.Addtime;
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeMessage(const Message& m, const nlohmann::json& data) {
  nlohmann::ordered_json j = Envelope(m);
  if (!data.is_null() && !data.empty()) j["data"] = data;
  if (m.Addtime != 0) j["addtime"] = m.Addtime;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Frame MakeFrame(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

void AppendWireMessage(std::string& out, int first_byte, std::string_view payload) {
  const uint64_t n = payload.size();
  out.push_back(static_cast<char>(first_byte));
  // The length takes the shortest of three forms, big-endian: 5 bytes give the single byte 5, 300
  // give 126, 0x01, 0x2c, and 65536 or more give 127 and eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
}

void Burst::Add(Frame f) {
  // The payload is read before f is moved away, so f must not be null. Payloads of 5 and 300 bytes
  // put 7 and 311 in ends, so the second message starts at 7.
  AppendWireMessage(wire, kWireText, *f);
  ends.push_back(wire.size());
  frames.push_back(std::move(f));
}

void to_json(nlohmann::json& j, const Synclist& s) {
  j = nlohmann::json{{"leixing", s.Leixing},       {"localpath", s.Localpath},
                     {"driveid", s.Driveid},       {"drivename", s.Drivename},
                     {"folderid", s.Folderid},     {"folderpath", s.Folderpath},
                     {"foldername", s.Foldername}, {"libid", s.Libid},
                     {"libraryname", s.Libraryname}};
}

bool ParseSynclistArray(std::string_view text, std::vector<Synclist>& out, size_t max_entries) {
  if (CountTopLevelEntries(text) > max_entries) return false;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) {
    out.clear();
    return true;
  }
  if (!j.is_array()) return false;
  std::vector<Synclist> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    Synclist s;
    // A null entry is kept as a default Synclist; FromJson alone would refuse it.
    if (!e.is_null() && !FromJson(e, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

// Unlike the array reader, this one refuses a bare null, because FromJson accepts only an object.
bool ParseSynclist(std::string_view text, Synclist& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  return FromJson(j, out);
}

InboundFrame InboundFrame::Parse(std::string_view payload) {
  InboundFrame f;
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    f.values_[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  }
  return f;
}

// Returns a reference in both cases: to the shared static text for an absent key, otherwise into
// this frame, where it lasts no longer than the frame does.
const std::string& InboundFrame::Get(std::string_view key) const {
  static const std::string empty;
  auto it = values_.find(key);
  return it == values_.end() ? empty : it->second;
}

}  // namespace dravo::hub
