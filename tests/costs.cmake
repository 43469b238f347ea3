# Read by ctest after the discovered test lists: the longest of the C++ tests,
# with about the seconds each takes at -j8, so that ctest -j starts them
# among the first (as the node tests' COST does). On a fresh build, without a
# record of earlier runs, ctest would start them in the order they are
# listed, and the last of them ran on for seconds after all else had ended.
set_tests_properties(ReadySignal.EndsTheSessionThroughItsTeardown PROPERTIES COST 5)
set_tests_properties(GuardianFaults.ReleasesAfterTheDeadSessionsLastRequest PROPERTIES COST 4)
set_tests_properties(GuardianFaults.ReleasesAfterAStallLongerThanAnyConnectBound PROPERTIES COST 4)
set_tests_properties(Stall.WithdrawalEndsAnIdleSessionWithinTheTick PROPERTIES COST 4)
set_tests_properties(HundredThousandLines.PeakMemoryStaysFlat PROPERTIES COST 3)
set_tests_properties(KeysTest.HeldKeyWithRepeatMemberDoesNotRepeatDuringAStall PROPERTIES COST 3)
set_tests_properties(SilentServer.StoppedServerGivesTheDisplayFailure PROPERTIES COST 3)
set_tests_properties(SilentServer.SilentListenerGivesTheDisplayFailure PROPERTIES COST 3)
