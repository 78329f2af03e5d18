#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravo::hub {

// The bytes of one outbound frame, serialised once and shared by every connection it goes to.
using Frame = std::shared_ptr<const std::string>;

// The envelope of every outbound frame. Encoding leaves out every key whose value is empty or
// zero; `data` is passed beside it (an object, left out when null or empty).
struct Message {
  std::string Sender;     // "sender"
  std::string Nickname;   // "nickname"
  std::string Avatar;     // "avatar"
  std::string Recipient;  // "recipient"
  std::string Type;       // "type"
  std::string Msg;        // "message" (a member may not share its class's name)
  int64_t Addtime = 0;    // "addtime"
};

// {"sender", "nickname", "avatar", "recipient", "type", "message", "data", "addtime"} in that
// order, empty values left out.
std::string EncodeMessage(const Message& m);
std::string EncodeMessage(const Message& m, const nlohmann::json& data);
Frame MakeFrame(std::string bytes);

// Appends one message as the server writes it on a websocket (unmasked): the first byte (FIN and
// the opcode, e.g. 0x81 for a whole text message), the payload's length and the payload.
void AppendWireMessage(std::string& out, int first_byte, std::string_view payload);
inline constexpr int kWireText = 0x81;

// Frames handed to many connections at once (the notices of one pass of the hub): their payloads
// and, one after another, the text messages that carry them on the wire, built once and shared by
// every connection they go to.
struct Burst {
  std::vector<Frame> frames;
  std::string wire;
  std::vector<size_t> ends;  // where the message of frames[i] ends in `wire`

  void Add(Frame f);
  size_t Begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
};

// One entry of a connection's outbound queue: a frame of its own, or the frames [first, last) of
// a burst.
struct Outbound {
  Frame frame;
  std::shared_ptr<const Burst> burst;
  size_t first = 0, last = 0;

  size_t Frames() const { return burst ? last - first : 1; }
  // The bytes it holds: the payload of a frame, the wire bytes of a burst's run.
  size_t Bytes() const { return burst ? burst->Begin(last) - burst->Begin(first) : frame->size(); }
};

// One sync folder of a desktop client. Every key is always written.
struct Synclist {
  std::string Leixing;      // "leixing": "myfile" or "library"
  std::string Localpath;    // "localpath"
  int64_t Driveid = 0;      // "driveid"
  std::string Drivename;    // "drivename"
  std::string Folderid;     // "folderid"
  std::string Folderpath;   // "folderpath"
  std::string Foldername;   // "foldername"
  int64_t Libid = 0;        // "libid"
  std::string Libraryname;  // "libraryname"

  // Two entries stand for the same folder when folder id, drive id and library id are equal.
  bool SameFolder(const Synclist& o) const {
    return Folderid == o.Folderid && Driveid == o.Driveid && Libid == o.Libid;
  }
};

void to_json(nlohmann::json& j, const Synclist& s);

// Parses the text of a "synclist" frame: a JSON array of entries (null empties the list).
// False, leaving `out` untouched, when the text is not such an array, an entry has a value of
// the wrong JSON type, or the array has more than `max_entries` entries (counted before
// anything is parsed).
bool ParseSynclistArray(std::string_view text, std::vector<Synclist>& out, size_t max_entries = SIZE_MAX);
// Parses one entry ("syncinfo", "delsyncinfo"); false when the text is not such an object.
bool ParseSynclist(std::string_view text, Synclist& out);

// An inbound frame read as a flat JSON object of texts: a value that is not a text, and a key
// that is absent, read as the empty text; a payload that is not a JSON object has no keys.
class InboundFrame {
 public:
  static InboundFrame Parse(std::string_view payload);
  const std::string& Get(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace dravo::hub
