# The tests that cannot run under qemu-user, each with its reason. A build whose tests run under
# qemu (the linux32 preset) gives them the label no_qemu, and its test run leaves them out; every
# other test of that build runs there.
#
# An entry is a gtest filter of test cases (Suite.Case, * a wildcard) or the name of a ctest test,
# then the reason.
set(VELDA_NO_QEMU
  "PrefaultForWriting.BacksPagesAndKeepsWhatTheyHold"
  "qemu-user takes madvise and does nothing, so no page is backed ahead"

  "SwitchRace.*"
  "starts a 32-bit helper program, which the kernel runs only through qemu, and it is started
   directly"
)
