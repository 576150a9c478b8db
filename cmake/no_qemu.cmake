# The tests that cannot run under qemu-user, each with its reason. A build whose tests run under
# qemu (the linux32 preset) gives them the label no_qemu, and its test run leaves them out; every
# other test of that build runs there.
#
# An entry is a gtest filter of test cases (Suite.Case, * a wildcard), then the reason (no
# semicolons: it is a CMake list).
set(VELDA_NO_QEMU
  "PrefaultForWriting.BacksPagesAndKeepsWhatTheyHold"
  "qemu-user takes madvise and does nothing, so no page is backed ahead"

  "SwitchRace.*"
  "starts a helper program by its path, and the kernel here runs 32-bit programs only through
   qemu"

  "ConcurrentUpdateTest.ARunInAnotherPidNamespaceWaitsAsWell"
  "unshare starts the program by its path, and the kernel here runs 32-bit programs only
   through qemu"

  "Repair.AKillAtAnyPointLeavesTheDamagedOrTheRepairedFamily"
  "the repair in a forked child starts a thread, and qemu-i386 7.2 aborts when a child forked
   while another thread ran starts one (qemu_plugin_vcpu_init_hook: assertion failed)"
)

# Tests that are not gtest cases, by their ctest name, each with its reason.
set(VELDA_NO_QEMU_TESTS
  "pdxexport_formats"
  "a Python script starts the tools by their paths (the kernel here runs 32-bit programs only
   through qemu), and this build has no SQLite library for the sqlite format"

  "pdxsql_sample_commands"
  "a shell line starts the tools by their paths, and the kernel here runs 32-bit programs only
   through qemu"
)
