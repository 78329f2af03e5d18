#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The folded listing of an object store: keys have no folders, so a listing of every key below a
// library's folder is turned into a tree of names for the walk.
namespace dravo::controller::indexing {

struct TreeNode {
  std::string Path;  // one segment of a key; "/" for the root
  int64_t Size = 0;  // a file's size in bytes; 0 for folders
  std::string Type = "folder";
  // The names below this node in the order of their first appearance in the listing.
  std::vector<std::unique_ptr<TreeNode>> Children;

  // The child called `name`, or null.
  TreeNode* Find(const std::string& name) const;
  // The child called `name`, appended as a folder when there is none.
  TreeNode& Child(const std::string& name);

 private:
  std::unordered_map<std::string, std::size_t> index_;
};

// One object below the folder: its key less the folder's prefix, and its size.
struct KeyEntry {
  std::string relpath;
  int64_t size = 0;
};

// Folds the entries, in order, into a tree rooted at "/": each entry's path is split at "/" (empty
// segments skipped), missing nodes are made folders, and the last node becomes a file of the
// entry's size. An entry naming a node that later gains children stays a file, and the children
// are not walked.
std::unique_ptr<TreeNode> Fold(const std::vector<KeyEntry>& entries);

}  // namespace dravo::controller::indexing
