#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Chunk staging of uploads to local disk. One staging folder per upload, directly inside the
// configured temporary folder, named owner + "_" + parent id + content hash + name hash, where the
// owner ("u7d3": user 7, drive 3; "u7l5": user 7, library 5) keeps uploads of different users and
// drives apart.
//
// Chunks are numbered from 0 and go into the folder's assembly file as they arrive: a chunk that
// continues the assembled part is written straight behind it; once chunk 0 is in, a chunk ahead of
// its turn is written straight into its slot (index × the size of chunk 0, the browser's chunks
// being of one size), and otherwise it waits in a file named by its index. Nothing is copied in
// the common case, and the completion finds the file assembled: it checks that nothing is
// missing, checks size and hash, and renames the file into place, whatever its size.
namespace dravo::files::upload {

// The largest chunk body accepted (browsers send 5 MiB chunks).
inline constexpr std::int64_t kChunkLimit = 67108864;

// The owner part of a staging folder's name.
std::string DriveOwner(const std::string& userid, const std::string& driveid);
std::string LibraryOwner(const std::string& userid, const std::string& libid);

// The staging folder of an upload: tmppath + "/" + owner + "_" + parent + hash + namehash.
// UploadError "参数错误" when the owner is not one of the forms above, when the hash is empty, or
// when the parent, hash or name hash holds "/", "\" or a control character.
std::string StagingDir(const std::string& tmppath, const std::string& owner, const std::string& parent,
                       const std::string& hash, const std::string& namehash);

// Whether the parent, hash and name hash may form a staging folder's name: none holds "/", "\"
// or a control character. Checked before anything else is looked up.
bool ValidStagingParts(const std::string& parent, const std::string& hash, const std::string& namehash);

// A chunk name: a decimal index without leading zeros ("0", "1", ..., at most 9 digits).
bool ValidChunkName(std::string_view name);

// Makes sure the staging folder exists, creating it with its missing parents. UploadError
// "获取路径失败" when it cannot be examined, "创建文件夹失败" when it cannot be created.
void EnsureStagingDir(const std::string& dir);

// Streams one chunk body into the staging folder `dir` (which must exist) as chunk `index`,
// replacing an earlier copy (also one already assembled: a copy of another size gives the
// assembly back from that chunk on, and the chunks after it take their turn again), and
// assembles what can be assembled. Never holds the body in memory.
// Returns the chunk's size. UploadError: "参数错误" for a bad index; "文件错误" when the body cannot
// be read, exceeds `limit` bytes, or differs from `expected` bytes when that is given (nothing is
// kept then); "保存文件失败" when it cannot be written.
std::int64_t SaveChunk(std::istream& body, const std::string& dir, const std::string& index, std::int64_t limit,
                       std::optional<std::int64_t> expected = std::nullopt);

// The bytes the staging folder `dir` holds so far (the assembly and the chunks waiting for their
// turn); 0 when it does not exist.
std::int64_t StagedBytes(const std::string& dir);

// The chunks received, as names sorted in byte order ("0", "1", "10", "2"); empty when the folder
// does not exist. UploadError `read_failure` when it cannot be listed.
std::vector<std::string> ListChunks(const std::string& dir, const char* read_failure = "文件读取失败");

// What the completion found: the file's measured size and its content hash (GetSha1).
struct Merged {
  std::int64_t size = 0;
  std::string sha1;
};

// Completes the assembly of `dir` and moves the file to `final_path`, whose folder must exist.
// Refused, with the staging folder left as it was (chunks sent again can mend it), when:
//   - the folder does not exist: "文件夹不存在" (cannot be examined: "获取路径失败");
//   - a chunk is missing, there is a gap in the indices or a chunk is still arriving: "分片不完整";
//   - the assembled size differs from `declared_size`: "文件大小不一致";
//   - `declared_hash` is not empty and differs from the assembled file's hash: "文件校验失败";
//   - something already exists at `final_path` (it is never replaced unless `replace` is set) or
//     the file cannot be moved there: "创建文件失败".
// With `replace` a file at `final_path` is replaced in one rename (overwrite in place); a folder
// there still refuses.
// The file appears at `final_path` complete or not at all; a process killed on the way leaves the
// assembly in the staging folder. Once the file has left, the staging folder holds no chunk
// (unless UnmergeChunks brings it back): an upload of the same file starts afresh. Its time does not grow with the file's size when the staging
// folder and `final_path` share a file system (otherwise the file is copied beside `final_path`
// under a hidden name first).
Merged MergeChunks(const std::string& dir, std::int64_t declared_size, const std::string& declared_hash,
                   const std::string& final_path, bool replace = false);

// Moves a merged file back into its staging folder (the row could not be written), so that the
// completion can be sent again. False when it cannot.
bool UnmergeChunks(const std::string& dir, const std::string& final_path);

// Copies the file `src` to `dst` (instant upload on local disk) without ever replacing something
// at `dst`: the copy is made beside it under a hidden name and linked into place. Where the file
// system can share content between files (a reflink) the copy shares it, else its bytes are
// copied: each file stays its own, so that writing one in place never changes the other.
// Nothing is synced here, as with a PUT body (utils::kBodyPiece): the page cache writes the bytes
// back; what is synced is the journal that puts the file in place and the commit of its row. False, with the
// reason logged, when `dst` exists or the copy fails. With `replace` the finished copy is renamed
// over the file at `dst` instead (overwrite in place: `dst` holds the old bytes or all the new).
bool CopyFileNoReplace(const std::string& src, const std::string& dst, bool replace = false);

// Removes a staging folder with everything in it (after the row is written).
void RemoveStaging(const std::string& dir);

// Takes a completed upload's staging folder out of use at once and removes it in the background:
// it is renamed aside first, so that a new upload of the same parent, hash and name (a file
// uploaded again, or changed under a sampled hash) starts afresh instead of finding the chunks of
// the one that completed.
void RetireStaging(const std::string& dir);

// Removes the staging folders in `tmppath` untouched (neither the folder nor anything in it
// changed) for longer than `max_age` before `now`. Other entries of `tmppath` are never touched.
// Returns how many were removed.
int SweepStaging(const std::string& tmppath, std::chrono::seconds max_age, std::time_t now);

// Starts, once per process, a background task that sweeps the temporary folder named by
// `tmppath()` every `interval`, removing staging folders untouched for kUploadLifetimeSeconds.
// Later calls do nothing. The task ends when the server stops.
void StartStagingSweeper(std::string (*tmppath)(), std::chrono::seconds interval = std::chrono::hours(1));

}  // namespace dravo::files::upload
