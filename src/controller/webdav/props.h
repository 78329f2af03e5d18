#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/webdav/xml.h"

// The live properties of WebDAV resources. Their source is a value: an index row or a disk file
// gives a Resource, and the find functions read it alone. No resource holds dead properties, so
// nothing can be set by PROPPATCH.
namespace dravo::controller::webdav {

struct Resource {
  bool collection = false;
  bool root = false;  // the account's root: its display name is empty
  std::string name;   // the last element of its path
  int64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since 1970
  // The content type: fixed (a row), or computed when asked for (a disk file).
  std::function<std::string()> content_type;
};

// `"%x%x"` of the modification time in nanoseconds and the size.
std::string ETagOf(const Resource& r);

// The named properties: one group of 200 with the live ones that apply, one of 404 with the rest;
// an empty group is left out (both empty: one empty 200 group).
std::vector<Propstat> Props(const Resource& r, const std::vector<XmlName>& names);
// The names of the live properties that apply (four for a collection, seven for a file).
std::vector<XmlName> PropNames(const Resource& r);
// Every live property, plus the names of `include` not already among them.
std::vector<Propstat> AllProp(const Resource& r, const std::vector<XmlName>& include);
// What PROPFIND answers for each resource of one request, decided once: the names each kind of
// resource (collection or file) reports, and the XML that is the same for every resource of its
// kind (the tags, the group of names not found). Append writes exactly the groups that Props,
// AllProp or the propname form give, as MultistatusWriter writes them, with no value held
// between resources.
class PropPlan {
 public:
  explicit PropPlan(const Propfind& pf);
  void Append(const Resource& r, std::string& out) const;

 private:
  using Finder = void (*)(const Resource&, std::string&);
  struct Found {
    Finder find;  // null: the name alone (propname)
    std::string open, close;
  };
  struct Kind {
    std::vector<Found> found;
    std::string tail;     // the end of the group found (empty when there is none)
    std::string missing;  // the whole group of names not found, or empty
  };
  Kind kinds_[2];  // [0] files, [1] collections
};

// PROPPATCH: a live name anywhere gives 403 with the protected-property error for those and 424
// for the others; otherwise every property gets 403 (none can be stored).
std::vector<Propstat> Patch(const std::vector<Proppatch>& patches);

}  // namespace dravo::controller::webdav
