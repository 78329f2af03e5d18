#pragma once

namespace dravo::router {
class Context;
}

// Team libraries: grants, the registry, and browsing and managing library entries (user token,
// POST, JSON bodies). Every handler asks the library rights of libauth.h first; entries are a
// scope of the tree core (files::tree::TreeScope::Library).
namespace dravo::controller::apis {

// Grants and transfer (library_grants.cpp).
void GetLibraryAuthList(router::Context& c);  // /api/library/getlibauthlist
void AddLibraryAuth(router::Context& c);      // /api/library/addlibauth
void DelLibraryAuth(router::Context& c);      // /api/library/dellibauth
void ZhuanrangLib(router::Context& c);        // /api/library/zhuanrang

// The registry (library_registry.cpp).
void GetLibraryList(router::Context& c);     // /api/library/list (administrator guard too)
void GetLibraryInfo(router::Context& c);     // /api/library/getinfo
void SaveLibraryInfo(router::Context& c);    // /api/library/save (administrator guard too)
void UpdateLibraryInfo(router::Context& c);  // /api/library/update: edits only
void DeleteLibrary(router::Context& c);      // /api/library/delete
// /api/library/saomiaolibrary: index the library's folder in the background.
void SaomiaoLibrary(router::Context& c);

// Listings (library_list.cpp).
void GetLibraryFileList(router::Context& c);      // /api/library/filelist
void GetLibraryFileDownList(router::Context& c);  // /api/library/getdownlist
void GetLibraryFileInfo(router::Context& c);      // /api/library/getfileinfo

// New entries and rename (library_files.cpp).
void LibraryFileCreateFolder(router::Context& c);  // /api/library/createfolder
void AddLibNewFile(router::Context& c);            // /api/library/addnewfile
void LibraryFileRename(router::Context& c);        // /api/library/renamefile

// Delete, trash, favourites (library_trash.cpp).
void LibraryDeleteFiles(router::Context& c);      // /api/library/deletefiles
void LibraryFilesRestore(router::Context& c);     // /api/library/restore
void LibraryTrueDeleteFiles(router::Context& c);  // /api/library/truedelete
void LibraryClearTrash(router::Context& c);       // /api/library/cleartrash
void LibrarySetFavorite(router::Context& c);      // /api/library/setfavorite

// Moves (library_moves.cpp).
void LibraryFilesMoveTo(router::Context& c);     // /api/library/filesmoveto: inside one library
void LibraryFilesMoveToNew(router::Context& c);  // /api/library/libfilesmoveto: also between libraries

// Uploads (library_upload.cpp); the raw chunk route is PutFileChunk with "libid".
void LibraryCreateFiles(router::Context& c);     // /api/library/createfile
void LibraryUploadChunk(router::Context& c);     // /api/library/uploadchunk
void LibraryComplateUpload(router::Context& c);  // /api/library/complateupload
// /api/library/uploadonedrive, a small file of a OneDrive library sent whole, is one of the
// upload routes (upload/routes/routes.h).

// /api/library/saveeditor: the text editor's save of a library file (editor.cpp).
void LibrarySaveFileEditor(router::Context& c);

// Delivery (library_delivery.cpp): GET thumb, view and down, POST getpubliclink.
void GetLibraryFileThumb(router::Context& c);    // /api/library/thumb/:fileid
void GetLibraryFileView(router::Context& c);     // /api/library/view/:fileid[/:name]
void GetLibraryFileDwon(router::Context& c);     // /api/library/down/:fileid[/:name]
void GetLibraryPublicLinks(router::Context& c);  // /api/library/getpubliclink

}  // namespace dravo::controller::apis
