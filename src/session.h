// The session driver: command line, permission gate, status line, the session
// loop and the teardown. Returns the process exit status.
#pragma once

#include <memory>

#include "backend.h"
#include "result.h"

// Opens the backend; replaceable so the driver can run over a fake.
using backendOpener = result<std::unique_ptr<backend>> (*)();

int runMain(int argc, char** argv, backendOpener open);
