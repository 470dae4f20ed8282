# Included by ctest after the discovered tests. A fresh build folder has no
# timings yet, so ctest -j would start the tests in their listed order and a
# long one listed late would run alone at the end. These are the longest
# suites (seconds, under the sanitizers, where they take longest): they start
# first.
set(pelmo_test_costs
  ApiStream 58
  SignInSlots 55
  WindowBridge 43
  LogAttack 36
  MainWindow 30
  LaunchDevice 30
  UpdateRestart 28
  GrantsWindow 27
  ShellPagesWindow 26
  UpdateCheck 19
  Tunnel 19
  ApiDevicesEngine 15
  Users 14
  EnginePing 13
  TlsListen 12
  Probe 12
  DaemonClient 12)
while(pelmo_test_costs)
  list(POP_FRONT pelmo_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
