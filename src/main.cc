// xinject: injects the input events read from standard input into the X11
// display, while the permission file named on the command line allows it.
#include "input_linux.h"
#include "session.h"

int main(int argc, char** argv) { return runMain(argc, argv, openBackend); }
