/*
 * Converts docsets and site menu entries to JSON and fills them from database rows. Docs goes
 * through one field list shared by writing and reading, while DocsSideList builds on the
 * conversions of its base, Files.
 */
#include "models/docs.h"

#include <concepts>

#include <nlohmann/json.hpp>

#include "models/record_io.h"

namespace dravo::models {

// Accepts Docs both const and non-const, so one list serves WriteJson and the readers.
template <class R, class V>
  requires std::same_as<std::remove_const_t<R>, Docs>
void Visit(R& r, V&& v) {
  v("id", "id", r.id, 0);
  v("driveid", "driveid", r.driveid, 0);
  v("drivename", "drivename", r.drivename, 0);
  v("uid", "uid", r.uid, 0);
  v("title", "title", r.title, 0);
  v("keywords", "keywords", r.keywords, 0);
  v("description", "description", r.description, 0);
  v("alias", "alias", r.alias, 0);
  v("addtime", "addtime", r.addtime, 0);
  v("fileid", "fileid", r.fileid, 0);
  v("filename", "filename", r.filename, 0);
  v("filepath", "filepath", r.filepath, 0);
  v("status", "status", r.status, 0);
  v("leixing", "leixing", r.leixing, 0);
  v("passcode", "passcode", r.passcode, 0);
}

void to_json(nlohmann::json& j, const Docs& r) { WriteJson(j, r); }
void from_json(const nlohmann::json& j, Docs& r) { ReadJson(j, r); }
void FromRow(const database::Row& row, Docs& r) { ReadRow(row, r); }

void to_json(nlohmann::json& j, const DocsSideList& r) {
  // Must come first, since it replaces all of j. The cast picks the Files overload; without it
  // this function would call itself without end.
  j = static_cast<const Files&>(r);
  j.erase("cover");
  if (!r.children.empty()) j["children"] = r.children;
  j["open"] = r.open;
  j["show"] = r.show;
}

// Fills the base part only; children, open and show keep their values.
void FromRow(const database::Row& row, DocsSideList& r) { FromRow(row, static_cast<Files&>(r)); }

}  // namespace dravo::models
