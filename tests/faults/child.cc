/*
 * Builds a session run: directory, permission file, then the process.
 */
#include "child.h"

#include <vector>

namespace faults {

namespace {
// Runs while proc's arguments are evaluated, so the file exists before the child starts; perm must
// stay declared ahead of proc.
std::vector<std::string> createdPermission(harness::permissionFile& perm) {
  perm.create();
  return {perm.path()};
}
}  // namespace

sessionRun::sessionRun(const std::string& display, childOptions options)
    : perm(dir),
      proc(harness::xinjectBinary(), createdPermission(perm),
           harness::baseEnvironment(display, dir.path()),
           harness::processOptions{.keepStdinReadEnd = options.keepStdinReadEnd,
                                   .in = options.in,
                                   .out = options.out}) {}

}  // namespace faults
