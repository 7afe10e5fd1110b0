# Writes the build stamp source. Rewritten only when the commit changes (or it is missing), so
# ordinary rebuilds do not relink the executables; the date is when this commit was first built.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
  OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT git_hash MATCHES "^[0-9a-f]+$")
  set(git_hash "0000000")
endif()
string(SUBSTRING "${git_hash}" 0 7 git_hash)
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous MATCHES "git_hash = \"${git_hash}\"")
    return()
  endif()
endif()
string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S.%f" UTC)
set(build_date "${stamp}000 UTC")
file(WRITE ${OUTPUT} "// Generated at build time.
#include \"logging/build_info.hpp\"
namespace {
constexpr const char* version = \"${VERSION}\";
constexpr const char* git_hash = \"${git_hash}\";
constexpr const char* build_date = \"${build_date}\";
}  // namespace
const logging::BuildInfo& logging::build_info() noexcept {
  static const BuildInfo info{version, git_hash, build_date};
  return info;
}
")
