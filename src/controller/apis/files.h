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

// Permanent deletion (files_purge.cpp).
void TrueDeleteFiles(router::Context& c);  // /api/file/truedelete
void ClearTrash(router::Context& c);       // /api/file/cleartrash

}  // namespace dravo::controller::apis
