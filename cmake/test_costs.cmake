# Included by ctest after the discovered tests. A fresh build folder has no
# timings yet, so ctest -j would start the tests in their listed order and a
# long one listed late would run alone at the end. These are the longest
# suites (seconds under the sanitizers, where they take longest, with two jobs
# a core on 8 cores): they start first.
set(pelmo_test_costs
  ShellPagesWindow 105
  LogAttack 98
  SignInSlots 93
  ApiStream 73
  WindowBridge 72
  UpdateRestart 72
  Limiter 57
  Users 52
  MainWindow 52
  GrantsWindow 49
  FixtureCommandLine 49
  SignIn 43
  OwnAccount 43
  LaunchDevice 40
  EnginePing 39
  SnmpPoll 36
  FixtureStop 34
  TlsListen 30
  UpdateCheck 29)
while(pelmo_test_costs)
  list(POP_FRONT pelmo_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
