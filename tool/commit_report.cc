/*
 * Turns a commit's outcome into messages, and writes nothing when the version went live and its
 * cleanup succeeded.
 */
#include "tool/commit_report.h"

#include "io/files.h"
#include "tool/watch.h"

namespace pindrel::cli {

void commit_report_write(const char* name, const std::string& version_dir,
                         const SetCommitReport& report) {
  const std::string set_dir = fs_parent(version_dir);
  if (!report.live) {
    const std::string live = set_dir + "/" + report.live_version;
    // The newer version need not be the live one: with live 1 and newer 3, both paths are named;
    // with both 3, one path serves as blocker and live version.
    write_text(std::string(name) + ": " + version_dir + " is complete, but " +
               (report.newer == report.live_version
                    ? live + ", newer, stays the live version\n"
                    : live + " stays the live version, since " + set_dir + "/" + report.newer +
                          " is newer\n"));
  }
  if (!report.cleanup.ok()) {
    write_text(std::string(name) + ": warning: " + report.cleanup.message() + "; " + version_dir +
               " is live all the same, and the next commit tries again\n");
  }
}

}  // namespace pindrel::cli
