// Finding and reaping a session's guardian from a test binary that is a
// child subreaper (prctl PR_SET_CHILD_SUBREAPER): a guardian orphaned by its
// session's death becomes the test's child, so that the test can read its
// exit status instead of trusting an init that may not reap.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace harness {
class session;
}

namespace faults {

// Makes this process a child subreaper (once; later calls do nothing).
void becomeSubreaper();
// The guardian of a session: the child of session named xinject-guard, once
// it has taken that name; -1 if none appears within waitLimit.
pid_t guardianOf(pid_t session);
// Waits until the guardian sleeps with its connection made: its main
// thread is in the poll of its lifeline and its connection, which it enters
// only then (or, without a connection, once it has said so). False if that
// does not happen within waitLimit.
bool armed(pid_t guardian);
// guardianOf(session), once armed; -1 if it does not get there.
pid_t armedGuardianOf(pid_t session);
// Whether the session said it is ready and its guardian got armed, for
// ASSERT_TRUE; the guardian in guardian (-1 when not).
::testing::AssertionResult readyAndArmed(harness::session& s, pid_t& guardian);
// Reaps a guardian that is our child now. The wait status, or -1 if it did
// not end within waitLimit.
int reapGuardian(pid_t pid);
// True while /proc lists the process (running or a zombie).
bool exists(pid_t pid);

}  // namespace faults
