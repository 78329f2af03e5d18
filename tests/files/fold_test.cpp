// The fold of an object-store listing into a tree of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/indexing/tree_node.h"

namespace dravo::controller::indexing {
namespace {

// "name:type:size" of every node below `n`, depth first, children in order, nested in brackets.
std::string Shape(const TreeNode& n) {
  std::string out;
  for (const auto& c : n.Children) {
    out += c->Path + ":" + c->Type + ":" + std::to_string(c->Size);
    if (!c->Children.empty()) out += "[" + Shape(*c) + "]";
    out += " ";
  }
  return out;
}

// Children keep the order of their first appearance; a key that also names a folder ends as a
// file of its own size; empty segments count for nothing.
TEST(Fold, Shapes) {
  struct Case {
    std::vector<KeyEntry> entries;
    std::string shape;
  } cases[] = {
      {{{"a/b/c.txt", 5}, {"a/d.txt", 7}}, "a:folder:0[b:folder:0[c.txt:file:5 ] d.txt:file:7 ] "},
      {{{"a", 3}, {"a/b.txt", 4}}, "a:file:3[b.txt:file:4 ] "},
      {{{"a/b.txt", 4}, {"a", 3}}, "a:file:3[b.txt:file:4 ] "},
      {{{"a//b", 2}, {"/c", 1}, {"", 9}, {"//", 9}}, "a:folder:0[b:file:2 ] c:file:1 "},
      {{{"z", 1}, {"y", 2}, {"z/q", 3}}, "z:file:1[q:file:3 ] y:file:2 "},
  };
  for (const auto& c : cases) {
    auto root = Fold(c.entries);
    EXPECT_EQ(root->Path, "/");
    EXPECT_EQ(root->Type, "folder");
    EXPECT_EQ(Shape(*root), c.shape);
  }
}

}  // namespace
}  // namespace dravo::controller::indexing
