#pragma once

#include <string_view>

// The storage kinds as one value. The drive and policy rows carry the kind as a word; code parses
// the word once where a row enters (a scope, a driver, a client) and compares values after that.
namespace dravo::files::stores::drivecommon {

enum class StoreKind { Unknown, Local, S3, Cos, Obs, Oss, Qiniu, Upyun, OneDrive };

// The kind of an exact, lower-case word ("local", "s3", "cos", "obs", "oss", "qiniu", "upyun",
// "onedrive"); Unknown for anything else (an empty word included).
StoreKind ParseStoreKind(std::string_view word);
// The word of a kind; "" for Unknown.
const char* KindWord(StoreKind kind);

// The kinds reached through the S3 API for multipart uploads and batched deletes.
constexpr bool SpeaksS3(StoreKind k) { return k == StoreKind::S3 || k == StoreKind::Cos || k == StoreKind::Qiniu; }
// The kinds whose multipart uploads go from the browser straight to the store.
constexpr bool Multipart(StoreKind k) { return SpeaksS3(k) || k == StoreKind::Oss || k == StoreKind::Obs; }
// The object stores: content lives under an object key in a bucket.
constexpr bool ObjectStore(StoreKind k) { return Multipart(k) || k == StoreKind::Upyun; }

}  // namespace dravo::files::stores::drivecommon
