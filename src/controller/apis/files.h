#pragma once

namespace dravo::router {
class Context;
}

// Personal files: browsing and management of the caller's drives (user token, POST, JSON bodies).
namespace dravo::controller::apis {

// Listings (files_list.cpp).
void GetFilesFolderList(router::Context& c);  // /api/file/getfolderlist
void GetFilesList(router::Context& c);        // /api/file/list
void GetFilesDownList(router::Context& c);    // /api/file/getdownlist
void GetSearchList(router::Context& c);       // /api/file/search
void GetFavotiteList(router::Context& c);     // /api/file/favlist
void GetFilesInfo(router::Context& c);        // /api/file/get

// Drives (drives.cpp).
void GetDriveList(router::Context& c);       // /api/file/getdrivelist
void GetStorageDetails(router::Context& c);  // /api/file/getstoragedetails

// Changes of the live tree (files_change.cpp).
void Rename(router::Context& c);       // /api/file/rename
void FilesMoveTo(router::Context& c);  // /api/file/filesmoveto
void Restore(router::Context& c);      // /api/file/restore
void SetFavorite(router::Context& c);  // /api/file/setfavorite
void DeleteFiles(router::Context& c);  // /api/file/delete

// Saving entries shared with the caller into the caller's drive (zhuancun.cpp).
void FilesZhuancun(router::Context& c);  // /api/file/zhuancun

// Permanent deletion (files_purge.cpp).
void TrueDeleteFiles(router::Context& c);  // /api/file/truedelete
void ClearTrash(router::Context& c);       // /api/file/cleartrash

// Uploads (files_upload.cpp).
void CreateFiles(router::Context& c);       // /api/file/create
void UploadChunkv2(router::Context& c);     // /api/file/uploadchunkv2
void PutFileChunk(router::Context& c);      // PUT /api/file/putfilechunk
void PutFileTest(router::Context& c);       // PUT /putfiletest
void ComplateUploadv2(router::Context& c);  // /api/file/complateuploadv2
void AddNewFile(router::Context& c);        // /api/file/addnewfile

// Saves of the text editor (editor.cpp).
void SaveFileEditor(router::Context& c);  // /api/file/saveeditor

// Archives of local drives (archives.cpp): background unzip and zip jobs.
void SetJieyaFiles(router::Context& c);  // /api/file/jieyafiles
// The unzip jobs that the server `server` never finished, run again from their archives: at
// start-up (after the disk journal ran) this server's own, and on the server holding a cluster's
// site lease those of a server that is gone. A job signed by another server that lives is its
// own, never run here. One that cannot run again leaves a note in its folder; the error log names
// the archive. Returns how many jobs it found.
int FinishInterruptedUnzips(const std::string& server);
void SetYasuoFiles(router::Context& c);  // /api/file/yasuofiles

// The document server's save callback (office.cpp); trusted through its signed token only.
void OnlyofficeSave(router::Context& c);  // /api/callback/onlyofficesave

}  // namespace dravo::controller::apis
