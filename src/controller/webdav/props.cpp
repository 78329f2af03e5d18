/*
 * Answers which WebDAV properties a file or folder has and writes their values as XML. The table
 * `kLive` ties each known name to the function that produces its value, and the lookups go through
 * it. `Props` and `AllProp` build property groups for a single resource, while `PropPlan` works
 * out the fixed text once per request, so that `Append` only fills in values for each entry of a
 * listing. `Patch` stores nothing and merely sorts the requested changes by the reason for
 * refusing them.
 */
#include "controller/webdav/props.h"

#include <charconv>
#include <ctime>
#include <optional>

#include "utils/http_date.h"

namespace dravo::controller::webdav {

namespace {

constexpr const char* kDav = "DAV:";

// A find function appends the property's value (raw XML) to its second argument.
struct Live {
  const char* name;
  bool collections;  // applies to collections too
  void (*find)(const Resource&, std::string&);  // null: known, never reported
};

void FindResourceType(const Resource& r, std::string& out) {
  if (r.collection) out += "<D:collection xmlns:D=\"DAV:\"/>";
}
void FindDisplayName(const Resource& r, std::string& out) {
  // The root of the drive reports an empty display name.
  if (!r.root) out += EscapeName(r.name);
}
void FindContentLength(const Resource& r, std::string& out) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, r.size).ptr;
  out.append(digits, end);
}
void FindLastModified(const Resource& r, std::string& out) {
  int64_t s = r.modified_ns / 1000000000;
  // Division rounds toward zero, so times before 1970 are corrected downward: -1500000000 ns gives
  // -1 and then -2 seconds.
  if (r.modified_ns < 0 && r.modified_ns % 1000000000 != 0) --s;
  // The entries of a listing are mostly of a few seconds: the last date made is kept.
  thread_local int64_t last = 0;
  thread_local std::string text;
  // The empty text marks the first call on a thread, when `last` is 0 and would wrongly match a
  // time of 0 seconds.
  if (text.empty() || s != last) {
    text = utils::HttpDate(s);
    last = s;
  }
  out += text;
}
void FindContentType(const Resource& r, std::string& out) {
  // The type may take work to find, so the function is called only when this property is written.
  if (r.content_type) {
    AppendEscapedText(out, r.content_type());
  } else {
    out += "application/octet-stream";
  }
}
void AppendETag(const Resource& r, std::string_view quote, std::string& out);
// The tag as EscapeText gives it: its quotes escaped, its hexadecimal digits as they are.
void FindETag(const Resource& r, std::string& out) { AppendETag(r, "&#34;", out); }
void FindSupportedLock(const Resource&, std::string& out) {
  out += "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "</D:lockentry>";
}

// The order here is the order in which `PropNames` lists the properties. Rows with a null function
// are answered with 404 when read, yet count as protected in `Patch`.
constexpr Live kLive[] = {
    {"resourcetype", true, FindResourceType},
    {"displayname", true, FindDisplayName},
    {"getcontentlength", false, FindContentLength},
    {"getlastmodified", true, FindLastModified},
    {"getcontenttype", false, FindContentType},
    {"getetag", false, FindETag},
    {"supportedlock", true, FindSupportedLock},
    {"creationdate", false, nullptr},
    {"getcontentlanguage", false, nullptr},
    {"lockdiscovery", false, nullptr},
};

const Live* LiveOf(const XmlName& n) {
  if (n.ns != kDav) return nullptr;
  for (const auto& l : kLive)
    if (n.local == l.name) return &l;
  return nullptr;
}

// Drops empty groups but returns at least one, so a request without any names still gets a group
// in its response.
std::vector<Propstat> Groups(Propstat found, Propstat missing) {
  std::vector<Propstat> out;
  if (!found.props.empty()) out.push_back(std::move(found));
  if (!missing.props.empty()) out.push_back(std::move(missing));
  if (out.empty()) out.push_back(Propstat{});
  return out;
}

}  // namespace

namespace {

// "%x%x" of the modification time and the size between two quotes, written by hand: it is made
// for every entry of a listing.
void AppendETag(const Resource& r, std::string_view quote, std::string& out) {
  // Written backwards into one buffer, appended once.
  char buf[32];
  // Two 64-bit numbers of 16 hexadecimal digits each fill the 32 bytes exactly.
  char* at = buf + sizeof buf;
  auto hex = [&at](unsigned long long v) {
    do {
      *--at = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
  };
  // The size goes first because the buffer fills from its end. A time of 255 and a size of 16 give
  // "ff10".
  hex(static_cast<unsigned long long>(r.size));
  hex(static_cast<unsigned long long>(r.modified_ns));
  out += quote;
  out.append(at, buf + sizeof buf);
  out += quote;
}

}  // namespace

std::string ETagOf(const Resource& r) {
  std::string out;
  out.reserve(36);
  AppendETag(r, "\"", out);
  return out;
}

std::vector<Propstat> Props(const Resource& r, const std::vector<XmlName>& names) {
  Propstat found, missing;
  missing.status = 404;
  found.props.reserve(names.size());
  for (const auto& n : names) {
    const Live* l = LiveOf(n);
    if (l && l->find && (l->collections || !r.collection)) {
      // The entry is added first and its value is then written straight into it, which saves a
      // copy.
      found.props.push_back({n, "", ""});
      l->find(r, found.props.back().inner_xml);
    } else {
      missing.props.push_back({n, "", ""});
    }
  }
  return Groups(std::move(found), std::move(missing));
}

std::vector<XmlName> PropNames(const Resource& r) {
  std::vector<XmlName> out;
  out.reserve(std::size(kLive));
  for (const auto& l : kLive) {
    if (l.find && (l.collections || !r.collection)) out.push_back({kDav, l.name});
  }
  return out;
}

std::vector<Propstat> AllProp(const Resource& r, const std::vector<XmlName>& include) {
  std::vector<XmlName> names = PropNames(r);
  // Included names are compared with the live ones only, so a live property is not reported twice.
  // An included name without a value ends up in the 404 group.
  const std::size_t live = names.size();
  for (const auto& n : include) {
    bool have = false;
    for (std::size_t i = 0; i < live; ++i)
      if (names[i] == n) have = true;
    if (!have) names.push_back(n);
  }
  return Props(r, names);
}

// Prepares the answer for files at index 0 and for collections at index 1, because which
// properties exist depends on the resource only through its kind.
PropPlan::PropPlan(const Propfind& pf) {
  for (int k = 0; k < 2; ++k) {
    Resource shape;
    shape.collection = k == 1;
    // The names asked for, as the general forms list them for a resource of this kind.
    std::vector<XmlName> names;
    if (pf.propname || pf.allprop) {
      names = PropNames(shape);
      if (pf.allprop && !pf.propname) {
        const std::size_t live = names.size();
        for (const auto& n : pf.include) {
          bool have = false;
          for (std::size_t i = 0; i < live; ++i)
            if (names[i] == n) have = true;
          if (!have) names.push_back(n);
        }
      }
    } else {
      names = pf.prop;
    }
    Kind& kind = kinds_[k];
    Propstat missing;
    missing.status = 404;
    for (const auto& n : names) {
      const Live* l = LiveOf(n);
      // A request for names alone lists them all as found, with empty elements. In that case `l`
      // is not needed and the function stays null.
      if (pf.propname || (l && l->find && (l->collections || !shape.collection))) {
        Found f{pf.propname ? nullptr : l->find, {}, {}};
        PropertyTags(n, f.open, f.close);
        kind.found.push_back(std::move(f));
      } else {
        missing.props.push_back({n, "", ""});
      }
    }
    // As Groups() orders them: the group found, the group missing; both empty: one empty group.
    if (!kind.found.empty() || missing.props.empty()) kind.tail = PropstatClose(Propstat{});
    if (!missing.props.empty()) {
      // The 404 part is the same for every resource of the kind, so it is kept as finished text.
      kind.missing = kPropstatOpen;
      for (const auto& p : missing.props) AppendProperty(p, kind.missing);
      kind.missing += PropstatClose(missing);
    }
  }
}

void PropPlan::Append(const Resource& r, std::string& out) const {
  const Kind& kind = kinds_[r.collection ? 1 : 0];
  // An empty tail means that no property was found while some are missing, so the found group is
  // left out entirely.
  if (!kind.tail.empty()) {
    out += kPropstatOpen;
    for (const auto& f : kind.found) {
      out += f.open;
      if (f.find) f.find(r, out);
      out += f.close;
    }
    out += kind.tail;
  }
  out += kind.missing;
}

// Needs a first pass over all the changes, since one live property alters the status of the
// others. Setting displayname together with an unknown property gives 403 and 424; the unknown
// property alone gives 403.
std::vector<Propstat> Patch(const std::vector<Proppatch>& patches) {
  Propstat protected_, failed, refused;
  protected_.status = 403;
  protected_.xml_error = "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>";
  failed.status = 424;
  refused.status = 403;
  bool any_live = false;
  for (const auto& p : patches)
    for (const auto& prop : p.props)
      if (LiveOf(prop.name)) any_live = true;
  for (const auto& p : patches) {
    for (const auto& prop : p.props) {
      Property bare{prop.name, "", ""};
      if (!any_live) {
        refused.props.push_back(std::move(bare));
      } else if (LiveOf(prop.name)) {
        protected_.props.push_back(std::move(bare));
      } else {
        failed.props.push_back(std::move(bare));
      }
    }
  }
  if (!any_live) return Groups(std::move(refused), Propstat{});
  return Groups(std::move(protected_), std::move(failed));
}

}  // namespace dravo::controller::webdav
