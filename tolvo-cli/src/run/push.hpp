#pragma once
// The run branch's way to the repository's remote at the end of a run.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::run {

/// Sends refs/heads/<branch> of the work checkout at `work` to `remote`. A local path is
/// published into (work::publish, against the branch's current value there; publishing onto
/// that repository's default branch is allowed, onto a branch checked out there is not) and
/// gives the empty text. A network remote gets one unconditional update through the push
/// client; the outcome text ("…: updated" or "…: up to date") is returned. Throws "no `{}` in
/// the work checkout", the publish's or the push's error, or an error whose whole message is
/// the outcome text when the remote rejected the update.
std::string push_remote(const std::filesystem::path& work, std::string_view remote, std::string_view branch);

}  // namespace tolvo::run
