// What a program of this build is: the project's version and the git commit it was built from,
// as "commit 0123456789ab", with "-dirty" when the sources differ from that commit, or
// "unknown commit" for sources without their git history. Written at build time
// (cmake/build_version.cmake).
#pragma once

namespace tool {

extern const char* const kProjectVersion;
extern const char* const kBuildCommit;

}  // namespace tool
