/*
 * Prepares content in a scratch folder and brings it into a local tree through recorded renames.
 * PlaceOf picks a root on the tree's file system, and the scratch folder and both journals of
 * Prepared work beneath it, so the paths they exchange are relative to that root. For each attempt
 * Begin empties the journals, Put or Aside and Move fill them, and Record stores them with the
 * unit's rows; Finish then runs the asides ahead of the moves. CopyFileBeneath stands apart and
 * copies one file between two roots.
 */
#include "files/tree/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "utils/error.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"

namespace dravo::files::tree {

using utils::HttpError;

std::string Place::At(std::string_view path) const {
  const auto clean = utils::CleanRelative(folder + std::string(path));
  // A path that CleanRelative refuses ends up as "." too, like one that comes out empty.
  return clean && !clean->empty() ? *clean : std::string(".");
}

Place PlaceOf(const TreeScope& s, const char* fail) {
  std::string tree = s.root;
  while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
  if (tree.empty()) throw HttpError(fail, "tree " + std::to_string(s.owner) + " has no folder");
  std::error_code ec;
  std::filesystem::create_directories(tree, ec);
  if (ec) throw HttpError(fail, tree + ": " + ec.message());
  const std::string outer = std::filesystem::path(tree).parent_path().string();
  struct stat a {};
  struct stat b {};
  // Equal device numbers show that a rename can reach from one folder to the other. For "/data/7"
  // the outer folder is "/data"; "/" is its own parent and a bare relative name has none, so both
  // use the tree's folder itself.
  const bool usable = !outer.empty() && outer != tree && ::stat(outer.c_str(), &a) == 0 &&
                      ::stat(tree.c_str(), &b) == 0 && a.st_dev == b.st_dev;
  if (!usable) return {tree, ""};
  return {outer, RelativeTo(outer, tree)};
}

utils::Error CopyFileBeneath(const std::string& from_root, std::string_view from, const std::string& to_root,
                             std::string_view to) {
  const utils::UniqueFd in(utils::OpenBeneath(from_root, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return "open " + from_root + "/" + std::string(from) + ": " + std::strerror(errno);
  struct stat st {};
  // Checked on the open descriptor, so the answer holds for the very file that is read below.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return from_root + "/" + std::string(from) + ": not a regular file";
  // O_EXCL guarantees that `to` is this call's own new file, which is why fail may remove it.
  const utils::UniqueFd out(utils::OpenBeneath(to_root, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return "create " + to_root + "/" + std::string(to) + ": " + std::strerror(errno);
  auto fail = [&](const std::string& what) -> utils::Error {
    // errno is read before the removal, whose system calls may overwrite it.
    const std::string why = what + ": " + std::strerror(errno);
    utils::RemoveAllBeneath(to_root, to);
    return why;
  };
  off_t in_off = 0, out_off = 0;
  int64_t left = st.st_size;
  // In the kernel where it can (a shared extent on file systems that have them), else by pieces.
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in.get(), &in_off, out.get(), &out_off, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error only ends the kernel copy; the loop below carries on from the offsets
    // reached so far.
    if (n <= 0) break;
    left -= n;
  }
  std::vector<char> buf;
  // After a complete kernel copy the first read returns 0 and ends the loop, unless the file has
  // grown since fstat.
  for (;;) {
    if (buf.empty()) buf.resize(1 << 20);
    const ssize_t n = ::pread(in.get(), buf.data(), buf.size(), in_off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + from_root + "/" + std::string(from));
    if (n == 0) break;
    // A write may take fewer bytes than asked, so done and out_off advance together until the
    // piece is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out.get(), buf.data() + done, static_cast<size_t>(n - done), out_off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write " + to_root + "/" + std::string(to));
      done += w;
      out_off += w;
    }
    in_off += n;
  }
  return std::nullopt;
}

Prepared::Prepared(const TreeScope& s, const char* fail)
    : fail_(fail), place_(PlaceOf(s, fail)), staging_(place_.root), aside_(place_.root), moves_(place_.root) {
  if (auto err = staging_.Open(database::GetDB())) throw HttpError(fail, *err);
}

std::string Prepared::Rel(std::string_view name) const { return staging_.rel() + "/" + std::string(name); }
std::string Prepared::Path(std::string_view name) const { return place_.root + "/" + Rel(name); }

// The scratch folder and its prepared items stay, so a repeated transaction can use them again.
void Prepared::Begin() {
  aside_ = Journal(place_.root);
  moves_ = Journal(place_.root);
}

bool Prepared::Exists(std::string_view path) const { return moves_.Exists(place_.At(path)); }

void Prepared::Aside(std::string_view path) {
  aside_.Rename(place_.At(path), Rel("aside-" + utils::GetRandomString(8)));
}

void Prepared::Move(std::string_view name, std::string_view path) { moves_.Rename(Rel(name), place_.At(path)); }

// The recorded renames have not run yet, so the path is mapped back through Before. O_PATH with
// O_NOFOLLOW would open a link itself; O_DIRECTORY makes that fail.
bool Prepared::IsFolder(std::string_view path) const {
  return utils::UniqueFd(
             utils::OpenBeneath(place_.root, moves_.Before(place_.At(path)), O_PATH | O_DIRECTORY | O_NOFOLLOW))
             .get() >= 0;
}

bool Prepared::Beneath(std::string_view path) const {
  return utils::ResolveBeneath(place_.root + "/" + place_.folder, path).has_value();
}

void Prepared::Put(std::string_view name, std::string_view path) {
  // "/a/b.txt" gives "/a"; "/b.txt" gives "", the tree's own folder, which PlaceOf has made.
  const std::string_view folder = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
  if (!Beneath(path)) throw HttpError(fail_, std::string(path) + ": escapes its root");
  if (!folder.empty() && !Exists(folder)) {
    moves_.Mkdir(place_.At(folder));
  } else if (!folder.empty() && !IsFolder(folder)) {
    throw HttpError(fail_, place_.At(folder) + ": not a folder");
  }
  if (Exists(path)) Aside(path);
  Move(name, path);
}

void Prepared::Record(database::Executor& tx) {
  // Adopt works on moves_, so it has to run before moves_ is recorded.
  staging_.Adopt(tx, moves_);
  if (!aside_.empty()) aside_.Record(tx);
  moves_.Record(tx);
}

utils::Error Prepared::Finish(database::Executor& db) {
  staging_.Committed();
  if (!aside_.empty()) {
    // Stops before the moves, which could otherwise meet content still lying in their place.
    if (auto err = aside_.Finish(db)) return err;
  }
  return moves_.Finish(db);
}

}  // namespace dravo::files::tree
