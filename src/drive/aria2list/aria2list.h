#pragma once

// Remote download nodes (rows of dravo_aria2), one supervisor task per node.
namespace dravo::drive::aria2list {

// Loads every node and starts its supervisor; logs "暂无远程下载节点" when the nodes cannot be
// read. Needs the open database. Returns at once.
void Init();

}  // namespace dravo::drive::aria2list
