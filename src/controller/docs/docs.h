#pragma once

namespace dravo::router {
class Context;
}

// Documents and notes: the preview pages of office and markdown files, personal notes, and the
// document sites (a folder of markdown files published under "/wiki/<alias>") with their
// administration.
namespace dravo::controller::docs {

// GET /officepreview: a signed-in user's own file or a library file, by the signed link an
// access-checked route handed out (viewer redirect, document-server editor or phone page).
void GetOfficePreview(router::Context& c);
// GET /officesharepreview: the read-only form for share visitors and the administrators' preview.
void GetOfficeSharePreview(router::Context& c);
// GET /chatofficepreview: a file sent in a one-to-one or group chat, for its parties.
void GetChatOfficePreview(router::Context& c);
// GET /testhash: HTTP 200 with an empty body.
void TestHash(router::Context& c);

// POST /api/notes/list, /api/notes/savenote, /api/notes/deletenote: the caller's own notes.
void GetNotesList(router::Context& c);
void SaveNote(router::Context& c);
void DeleteNote(router::Context& c);

// POST /api/set/docs, /api/set/savedocs, /api/set/deldocs: an administrator's docsets.
void GetDocset(router::Context& c);
void SaveDocset(router::Context& c);
void DelDocset(router::Context& c);

// The "/wiki" group: the site page (GET "/wiki/", "/wiki/:alias", "/wiki/:alias/:fileid") and
// the JSON endpoints of the browser application's document-site entry.
void Index(router::Context& c);
void GetWikiInfo(router::Context& c);
void Checklogin(router::Context& c);
void GetWikiMenus(router::Context& c);
void GetDocItem(router::Context& c);

}  // namespace dravo::controller::docs
