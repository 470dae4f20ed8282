# Included by ctest after the discovered tests. A fresh build folder has no
# timings yet, so ctest -j would start the tests in their listed order and a
# long one listed late would run alone at the end. These are the longest
# (seconds, under the sanitizers, where they take longest): they start first.
set(pelmo_test_costs
  ApiStream.AStreamWhoseSignInEndedIsClosedAtTheNextRecheck 31
  UpdateRestart.TheNewReleaseReplacesTheProgramFileAndRunsInItsPlace 29
  LogAttack.ALockedAddressCannotFloodTheLog 26
  SignInSlots.GuessersFromManyAddressesCannotKeepARealUserOut 13
  ShellPagesWindow.TheConnectPageTrustsTheCertificateOnShowTestsAndConnectsToAnHttpsDaemon 11
  ApiStream.AStalledClientWhoseSignInEndsIsClosedWithin30Seconds 10
  EnginePing.ASlotStillInFlightWhenItsNumberComesRoundEndsItsEcho 9
  ApiStream.TheFirstStatusIsFullAndLaterOnesCarryOnlyChanges 9
  ShellPagesWindow.RunTheLocalEngineStartsTheEngineHereAndShowsItsPage 7
  ShellPagesWindow.TheWinboxPageShowsWhatIsFoundAndSavesOnlyOnSave 6
  DesktopProgram.WithNoSavedServerItShowsTheEngineItRunsAndASecondCopyShowsTheFirstOnesPage 6
  ApiDevicesEngine.APausedDeviceIsNotPinged 6
  DesktopProgram.AnHttpsServerNobodyTrustedYetFallsBackToTheConnectPage 6
  SnmpPoll.AnEndlessTableStopsAtTheRequestLimit 6
  ServeLoop.WithoutTlsMaterialOnlyPlainHttpIsServed 5)
while(pelmo_test_costs)
  list(POP_FRONT pelmo_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
