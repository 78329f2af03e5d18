#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::utils {

// The program folder: the directory that holds the executable. conf/, data/, logs/, files/ and the
// other folders of the installation live beneath it. The environment variable DRAVO_HOME, when
// set, names another program folder (tests and packaged installs use it).
const std::filesystem::path& ExeDir();

// Replaces the program folder for the rest of the process (in-process tests).
void SetExeDir(const std::filesystem::path& dir);
// Changes with every SetExeDir(): what a caller derived from ExeDir() holds while it stays.
std::uint64_t ExeDirVersion();

// ExeDir() joined with a relative path ("conf/config.yaml").
std::filesystem::path ExePath(const std::string& rel);

// Folders of the installation are stored relative to the program folder, so that a copy of the
// folder elsewhere is a working site: ProgramPath reads a stored path (relative: beneath the
// program folder; absolute or empty: as it is), ProgramRelative gives the stored form of a path
// (beneath the program folder: relative to it; anywhere else: as it is).
std::filesystem::path ProgramPath(const std::string& stored);
std::string ProgramRelative(const std::string& path);

// Paths beneath a root. Every disk path built from stored or requested names goes through these:
// a relative path that climbs out of its root ("..", a NUL byte, or a symbolic link that leads
// outside) is refused. The root itself is trusted as configured.

// The relative path cleaned lexically: "" and "." elements dropped, "/" as separator. nullopt
// when it holds a ".." element or a NUL byte. A leading "/" counts as relative to the root.
std::optional<std::string> CleanRelative(std::string_view rel);

// `root` joined with the cleaned `rel`, when the result lies beneath `root` also after following
// the symbolic links of the part that exists; nullopt otherwise. The path need not exist. An empty
// root holds nothing: every path is refused.
std::optional<std::filesystem::path> ResolveBeneath(const std::filesystem::path& root, std::string_view rel);

// open(2) of `rel` beneath `root` in one step with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS),
// so that no link swapped in between a check and the open can lead outside. Returns the
// descriptor, or -1 with errno set (EXDEV for a path that escapes). Falls back to ResolveBeneath
// and open(2) on kernels without openat2.
int OpenBeneath(const std::filesystem::path& root, std::string_view rel, int flags, unsigned mode = 0);

// OpenBeneath for reading what is served: the root's own descriptor is held between requests
// (opened again after a second), so a file costs one open. Same contract as OpenBeneath.
int OpenServedBeneath(const std::filesystem::path& root, std::string_view rel, int flags);

// Renames `from` to `to`, both relative to `root`; each parent folder is opened beneath the root,
// the last elements are renamed with renameat2(2). Nothing that exists at `to` is ever replaced
// (the rename then fails). The error's text on failure.
std::optional<std::string> RenameBeneath(const std::filesystem::path& root, std::string_view from,
                                         std::string_view to);

// Creates the folder `rel` and every missing folder above it beneath `root` (permissions 0777
// before the umask). The error's text on failure.
std::optional<std::string> MkdirBeneath(const std::filesystem::path& root, std::string_view rel);

// Removes `rel` beneath `root` with everything below it, never following a symbolic link (a link
// is removed itself). A path that does not exist counts as removed. The error's text on failure.
std::optional<std::string> RemoveAllBeneath(const std::filesystem::path& root, std::string_view rel);

}  // namespace dravo::utils
