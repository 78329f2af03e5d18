#include "controller/webdav/props.h"

#include <ctime>
#include <optional>

#include "utils/http_date.h"

namespace dravo::controller::webdav {

namespace {

constexpr const char* kDav = "DAV:";

struct Live {
  const char* name;
  bool collections;  // applies to collections too
  std::string (*find)(const Resource&);  // null: known, never reported
};

std::string FindResourceType(const Resource& r) { return r.collection ? "<D:collection xmlns:D=\"DAV:\"/>" : ""; }
std::string FindDisplayName(const Resource& r) { return r.root ? "" : EscapeName(r.name); }
std::string FindContentLength(const Resource& r) { return std::to_string(r.size); }
std::string FindLastModified(const Resource& r) {
  int64_t s = r.modified_ns / 1000000000;
  if (r.modified_ns < 0 && r.modified_ns % 1000000000 != 0) --s;
  return utils::HttpDate(s);
}
std::string FindContentType(const Resource& r) {
  return EscapeText(r.content_type ? r.content_type() : std::string("application/octet-stream"));
}
std::string FindETag(const Resource& r) { return EscapeText(ETagOf(r)); }
std::string FindSupportedLock(const Resource&) {
  return "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "</D:lockentry>";
}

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

std::vector<Propstat> Groups(Propstat found, Propstat missing) {
  std::vector<Propstat> out;
  if (!found.props.empty()) out.push_back(std::move(found));
  if (!missing.props.empty()) out.push_back(std::move(missing));
  if (out.empty()) out.push_back(Propstat{});
  return out;
}

}  // namespace

std::string ETagOf(const Resource& r) {
  // "%x%x" of both, written by hand: it is made for every entry of a listing.
  auto hex = [](std::string& out, unsigned long long v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
  };
  std::string out;
  out.reserve(36);
  out.push_back('"');
  hex(out, static_cast<unsigned long long>(r.modified_ns));
  hex(out, static_cast<unsigned long long>(r.size));
  out.push_back('"');
  return out;
}

std::vector<Propstat> Props(const Resource& r, const std::vector<XmlName>& names) {
  Propstat found, missing;
  missing.status = 404;
  found.props.reserve(names.size());
  for (const auto& n : names) {
    const Live* l = LiveOf(n);
    if (l && l->find && (l->collections || !r.collection)) {
      found.props.push_back({n, "", l->find(r)});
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
  const std::size_t live = names.size();
  for (const auto& n : include) {
    bool have = false;
    for (std::size_t i = 0; i < live; ++i)
      if (names[i] == n) have = true;
    if (!have) names.push_back(n);
  }
  return Props(r, names);
}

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
