#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"

namespace dravo::router {
class Context;
}

// The upload roads of every tree (personal drives, team libraries, and the sync, album and
// hosting callers over them) after the caller's own checks of the request and its rights. What
// differs between trees travels here.
namespace dravo::files::upload {

struct Merged;

struct UploadTree {
  files::tree::TreeScope s;
  // The store joined with its policy; on local disk `path` is the tree's folder.
  files::stores::drivecommon::DriveInfo store;
  std::string userid, driveid, libid;  // the owners an upload state records (libid: libraries only)
  std::string staging_owner;           // files::upload::DriveOwner or files::upload::LibraryOwner
  // The capacity left now; unset where no capacity applies (libraries).
  std::function<std::int64_t()> free;
  // Each entry owns its content at its path (libraries): instant uploads copy the content, new
  // objects go to the entry's own key, and a taken name answers without the taken entry's id.
  bool own_content = false;
};

// The tree of a personal drive of `uid`. (A library's: LibraryUploadTree of library/.)
UploadTree PersonalUploadTree(int64_t uid, const models::Drive& drive);

// The live folder `id` of the tree that an upload or a new entry goes into; HttpError (`http`,
// -1, `refusal`) when it is none or cannot be read.
files::tree::Target ParentOrFail(const files::tree::TreeScope& s, const std::string& id, int http = 200,
                              const char* refusal = "获取数据失败");
// The row of a new file `name` (id `id`) under `parent`; its content type from its name.
models::Files NewFile(const std::string& id, const std::string& pfid, const files::tree::Target& parent,
                      const std::string& name);
// The text of `key` in a completion's body `m`; *ok false when it is missing, not text or empty.
std::string RequiredText(const nlohmann::json& m, const char* key, bool* ok);

// The staging folder of a local upload after the checks that the parent `pfid` is a live folder
// of the tree (HttpError (`http`, -1, "获取数据失败") otherwise); made when missing. `room` is
// what it may still take (the free capacity less what it holds; unbounded without a capacity).
struct UploadStaging {
  std::string dir;
  std::int64_t room = 0;
};
UploadStaging StagingOf(const UploadTree& t, const std::string& pfid, const std::string& hash,
                        const std::string& namehash, int http);

// A chunk sent as a multipart form: the file part "file", whose file name is the chunk's name,
// spooled (streamed, at most kChunkLimit bytes) into a hidden file of the temporary folder
// `tmp`, and the text fields (up to 64 KiB each). The form's fields may follow the file part,
// hence the spool. The spool goes with the object. HttpError "文件错误" when the form cannot be
// read, has no such part or the part is too large.
struct FormChunk {
  std::map<std::string, std::string> fields;
  std::string name;       // the chunk's name as sent
  std::int64_t size = 0;  // bytes spooled
  std::string spool;      // the spool's path
  explicit FormChunk(router::Context& c, const std::string& tmp);
  ~FormChunk();
  FormChunk(const FormChunk&) = delete;
  FormChunk& operator=(const FormChunk&) = delete;
};

// The chunk routes' end, the same on every road: a form chunk `name` (spooled at `spool`, `size`
// bytes) stored in `at` and answered with the chunks held; a raw body stored as chunk `name`,
// as long as the query value `len_key` announces (else the body's Content-Length), and answered
// {"status": 1}.
// Either refuses a chunk the room left cannot take ("存储空间容量不足"; HTTP 203 on the raw
// route, like its other refusals).
void SaveFormChunkIn(router::Context& c, const UploadStaging& at, const FormChunk& form, const std::string& name);
void SaveRawChunkIn(router::Context& c, const UploadStaging& at, const std::string& name, const char* len_key);

// How a caller's uploads meet a name already in the folder, and what they answer and tell.
struct UploadRules {
  // A file of the name with other content is overwritten in place: the entry keeps its file id
  // and place, takes the new content, hash and size, and the capacity counts only the growth.
  // The same content (a hash over the whole file, the same size) answers "文件已存在" without an
  // id; a folder of the name answers -1 "文件夹已存在" and never becomes a file. Without it the
  // name is taken ("文件已存在").
  bool overwrite = false;
  // "filesync" notices to the tree's sync folders once the entry is written.
  bool notify = true;
  // The start's status-2 answers (and a library's instant upload) also carry "pfileid" and
  // "filename", which the client sends back at the completion.
  bool echo_place = false;
  // The start may come without the file's size ("filesize" missing or 0: the library sync
  // client's): a stored file of the same hash then stands for the content by its own size, as
  // long as the hash covers the whole of it.
  bool size_optional = false;
  // The completion's refusals of a parent that is no live folder of the tree and of a storage
  // kind it does not complete.
  const char* no_parent = "获取数据失败";
  const char* no_kind = "策略错误";
  // The upload state must name the completion's parent (hosting: one folder per month).
  bool same_parent = false;
  // Rows written in the transaction of the entry's (hosting's own row): what it returns joins
  // the completion's reply.
  std::function<nlohmann::json(database::Transaction& tx, const models::Files& entry)> with_entry;
  // Uploads kept beside the tree instead of as its entries (albums; local disk only): the file
  // lands in `folder` (relative to `root`, the policy's folder), no entry is written, and `rows`
  // writes the caller's rows in the unit of work that moves the file into place. `rows` returns
  // the name the file takes in `folder` and sets the id the reply carries. The content hash is
  // not compared.
  struct Beside {
    std::string root, folder;
    std::function<std::string(database::Transaction& tx, const Merged& merged, std::string& id)> rows;
  };
  std::optional<Beside> beside;
  // Started once a local upload's file is in place, for a picture the built-in thumbnails take
  // (its content path, hash and file id); none without it.
  std::function<void(const std::string& path, const std::string& hash, const std::string& file_id)> thumbnail;
};

// The upload start of one file `name` under `pfid` (the body `m` holds "filehash" and
// "filesize"): the taken-name answer, instant upload, or the core's hand-off by kind.
void StartUploadInto(router::Context& c, const UploadTree& t, const nlohmann::json& m, const std::string& name,
                     const std::string& pfid, const UploadRules& rules = {});

// The completion (the body `m`, whose five common texts the caller has read and checked): the
// merge on local disk or the store's completion, the row, the reply, then the notices. On local
// disk the merged file and its row arrive together, whatever moment a crash strikes (the tree's
// journal): a crash leaves no file without its row and no row without its file, and a file left
// at the name without a row never blocks the upload.
void CompleteUploadInto(router::Context& c, const UploadTree& t, const nlohmann::json& m, const std::string& hash,
                        const std::string& filename, const std::string& filesize, const std::string& pfid,
                        const UploadRules& rules = {});

// The step every upload road ends in once the content is stored (the completions above, instant
// uploads, the storage-side completions and the uploads handed whole to the server): in `tx`, the
// entry `f` is written (inserted; with `replaces`, its row updated in place with the new content,
// hash, size, labels and object under its own id, name and place), then the caller's rows of
// `rules.with_entry`, whose values are returned (an empty object without them). A failed statement
// of the entry answers `refusal`; a name taken meanwhile, `taken`.
nlohmann::json WriteUploadRows(database::Transaction& tx, const files::tree::TreeScope& s, const models::Files& f,
                               bool replaces, const UploadRules& rules, const char* refusal = "写入数据失败",
                               const char* taken = "文件已存在");
// The same in a unit of work of its own, whose begin and commit failures answer `refusal` too.
nlohmann::json RecordUpload(const files::tree::TreeScope& s, const models::Files& f, bool replaces,
                            const UploadRules& rules, const char* refusal = "写入数据失败");
// After the commit: the "download" notice of the entry to the tree's sync folders that cover it,
// unless `rules.notify` is off. Its "size" is `size_text` when given (the client's own text),
// else the number.
void NotifyUploaded(const files::tree::TreeScope& s, const models::Files& f, const UploadRules& rules,
                    const std::optional<std::string>& size_text = std::nullopt);

}  // namespace dravo::files::upload
