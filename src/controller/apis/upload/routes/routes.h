#pragma once

namespace dravo::router {
class Context;
}

// The upload routes that end outside the chunk roads of the trees.
namespace dravo::controller::apis::upload {

// Uploads finished by the storage side (callbacks.cpp); no user token.
void OneDriveFinishCallback(router::Context& c);  // /api/callback/onedrive/finish/:fileid
void AliossCallback(router::Context& c);          // /api/callback/oss/:cachekey

// Uploads handed whole to the server, which writes them to the store (proxy.cpp).
void UploadOneDriveFile(router::Context& c);         // /api/file/uploadonedrive
void UploadOssFile(router::Context& c);              // /api/file/uploadossfile
void LibraryUploadOneDriveFile(router::Context& c);  // /api/library/uploadonedrive

}  // namespace dravo::controller::apis::upload
