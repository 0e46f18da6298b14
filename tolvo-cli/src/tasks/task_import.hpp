#pragma once
// `tolvo task import`: copies the task files a repository committed under tasks/ on its
// default branch into the workspace's task store, once. The repository is only read.
#include <iosfwd>
#include <string_view>

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::taskimport {

/// Imports the committed tasks of `repo`: tasks whose title is already in the store are
/// skipped, tasks whose id is taken are filed under the next free id, the rest keep their
/// files. Results on `out`, loader warnings on `err`. Throws the workspace's "no such
/// repository …" error, or a write or filing error (tasks written before it stay).
void run(const workspace::Workspace& ws, std::string_view repo, std::ostream& out, std::ostream& err);

}  // namespace tolvo::taskimport
