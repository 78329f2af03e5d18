#pragma once

namespace dravo::router {
class Context;
}

// Albums: phones back up photos and videos into an album of one of the user's local-disk drives
// (rows of dravo_album, full-size files beneath {policy path}/album/{uid}, covers and renditions
// beneath thumbpath/album); the owner lists them by kind, device and group, views thumbnails made
// on first use, and trashes, restores and deletes them. Every operation needs the right
// "canalbum".
namespace dravo::controller::apis {

// POST /api/file/albumcreate, /api/album/create
void AlbumCreate(router::Context& c);
// POST /api/file/albumuploadchunk, /api/album/uploadchunk (multipart form)
void AlbumUploadChunk(router::Context& c);
// PUT /api/file/putalbumchunk, /api/album/putchunk (raw body; failures answer HTTP 203)
void PutAlbumChunk(router::Context& c);
// POST /api/file/albumcomplateupload, /api/album/complateupload
void AlbumComplateUpload(router::Context& c);

// POST /api/file/getalbumlist
void GetAlbumList(router::Context& c);
// POST /api/album/getlist
void GetAlbumListV2(router::Context& c);
// GET /d/albumthumb/:fileid
void AlbumThumb(router::Context& c);
// GET /d/albumview/:fileid
void AlbumView(router::Context& c);

// POST /api/file/deletealbums, /api/album/delete
void DeleteAlbums(router::Context& c);
// POST /api/file/albumtruedelete, /api/album/truedelete
void TrueDeleteAlbums(router::Context& c);
// POST /api/file/clearalbumtrash, /api/album/cleartrash
void AlbumClearTrash(router::Context& c);
// POST /api/file/albumrestore, /api/album/restore
void AlbumRestore(router::Context& c);
// POST /api/album/getdevicelist
void GetAlbumDeviceList(router::Context& c);
// POST /api/album/getgrouplist
void GetAlbumGroupList(router::Context& c);
// POST /api/album/savegroup
void SaveAlbumGroup(router::Context& c);
// POST /api/album/delgroup
void DelAlbumGroup(router::Context& c);
// POST /api/album/addtogroup
void AddAlbumToGroup(router::Context& c);
// POST /api/album/removefromgroup
void RemoveAlbumFromGroup(router::Context& c);

}  // namespace dravo::controller::apis
