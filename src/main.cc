// xinject: injects the input events read from standard input into the X11
// display, while the permission file named on the command line allows it.
#include <string_view>

#include "guardian_linux.h"
#include "guardian_x11.h"
#include "input_linux.h"
#include "session.h"

int main(int argc, char** argv) {
  // The same program, started by a session as its guardian. Without the
  // descriptors a session gives it, the form is any other two-argument one.
  if (argc == 3 && std::string_view(argv[1]) == guardianFlag && guardianDescriptorsGiven())
    return runGuardian(argv[2], connectGuardian);
  return runMain(argc, argv, openBackend);
}
