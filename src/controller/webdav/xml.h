#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "controller/webdav/lock.h"

// The XML bodies of WebDAV (RFC 4918): the request bodies of PROPFIND, PROPPATCH and LOCK, the
// lock discovery reply, and the multistatus reply written as it is made.
namespace dravo::controller::webdav {

// The most of a request body that is read as XML; a longer one is refused before it is parsed.
inline constexpr std::size_t kMaxXmlBody = 1u << 20;

struct XmlName {
  std::string ns;
  std::string local;
  bool operator==(const XmlName&) const = default;
};

// One property, named or with its value (raw XML, written into replies unchanged).
struct Property {
  XmlName name;
  std::string lang;
  std::string inner_xml;
};

// Properties that share one status in a reply.
struct Propstat {
  std::vector<Property> props;
  int status = 200;
  std::string xml_error;  // raw XML of an error element, or empty
  std::string description;
};

// One instruction of a PROPPATCH body.
struct Proppatch {
  bool remove = false;
  std::vector<Property> props;
};

struct LockInfo {
  bool empty = true;  // no body: a refresh
  std::string owner_xml;
};

struct Propfind {
  bool allprop = false;
  bool propname = false;
  std::vector<XmlName> prop;
  std::vector<XmlName> include;
};

// The readers answer 0 on success, else the HTTP status to answer (400, 413, 501), with the
// reason in `error` (for the log, never for the client). Documents with a document type
// declaration or entities are refused.
int ReadLockInfo(std::string_view body, LockInfo& out, std::string& error);
int ReadPropfind(std::string_view body, Propfind& out, std::string& error);
int ReadProppatch(std::string_view body, std::vector<Proppatch>& out, std::string& error);

// The lock discovery reply of LOCK.
std::string LockDiscoveryXML(const std::string& token, const LockDetails& details);

// Text escaped for XML character data; unchanged when it holds none of " & ' < >. Bytes that are
// not valid UTF-8, and characters outside the XML range, become U+FFFD.
std::string EscapeText(std::string_view s);
// EscapeText appended to `out`, with no string of its own.
void AppendEscapedText(std::string& out, std::string_view s);
// As EscapeText, but returned unchanged only when every byte is a letter, digit, space or one of
// "_+,-./" (the display names of properties).
std::string EscapeName(std::string_view s);

// The reason phrase of a status; "" for a code without one.
std::string StatusText(int code);

// One response of a multistatus reply.
struct Response {
  std::vector<std::string> hrefs;
  std::vector<Propstat> propstats;
  std::string status;  // a status line, when the response has no propstats
  std::string xml_error;
  std::string description;
};

// The response of one resource: its href (a URL path, escaped here) and its property groups.
Response MakePropstatResponse(std::string_view href, std::vector<Propstat> groups);

// The pieces of a response as MultistatusWriter writes them, for writers that render many
// responses of one shape: the element of a property without a language (`open`, then its value,
// then `close`), one property, and a group of properties around them (PropstatOpen, the
// properties, then PropstatClose of the group's status, error and description).
void PropertyTags(const XmlName& name, std::string& open, std::string& close);
void AppendProperty(const Property& p, std::string& out);
inline constexpr std::string_view kPropstatOpen = "<D:propstat><D:prop>";
std::string PropstatClose(const Propstat& group);

// A multistatus reply, streamed: the status 207 and the root go out with the first response, each
// response as soon as it is written. `begin` starts the reply and returns its body stream.
class MultistatusWriter {
 public:
  explicit MultistatusWriter(std::function<std::ostream&()> begin) : begin_(std::move(begin)) {}
  MultistatusWriter(const MultistatusWriter&) = delete;
  MultistatusWriter& operator=(const MultistatusWriter&) = delete;

  // False, with nothing written, for a malformed response (no href; one href with both or neither
  // of propstats and status; several hrefs without a status or with propstats).
  bool Write(const Response& r);
  // The same for a response of the URL path `href` (escaped here) with property groups that the
  // caller appends to the buffer returned, as Write writes them; EndResponse ends it.
  std::string& BeginResponse(std::string_view href);
  void EndResponse();
  // Ends the document; nothing at all is sent when nothing was written.
  void Close();
  bool Started() const { return out_ != nullptr; }

 private:
  void Start();
  void Flush();
  std::function<std::ostream&()> begin_;
  std::ostream* out_ = nullptr;
  std::string buf_;
};

}  // namespace dravo::controller::webdav
