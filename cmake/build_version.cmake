# Run as a script at every build (cmake -P): writes OUTPUT, the C++ source of
# tools/common/build_version.h, with VERSION (the project's) and the git commit that SOURCE_DIR
# is checked out at, "-dirty" added when tracked files differ from it. Sources without their git
# history (a release tarball), or without git, say "unknown commit". The file is rewritten only
# when its text changes, so that an unchanged commit rebuilds nothing.
set(commit "")
# Only the project's own history counts, not that of a folder the sources were unpacked into.
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    set(commit "commit ${head}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
      --untracked-files=no OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit "unknown commit")
endif()
set(text "// Made by cmake/build_version.cmake at build time.
#include \"common/build_version.h\"

namespace tool {

const char* const kProjectVersion = \"${VERSION}\";
const char* const kBuildCommit = \"${commit}\";

}  // namespace tool
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
