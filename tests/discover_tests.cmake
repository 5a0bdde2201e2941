# Test lists are read when ctest starts, never during the build: a sanitizer build on a loaded or
# small machine can take longer than any short limit just to start, and a build must not fail for
# that. The limit only guards against an executable that hangs while listing its tests.
include(GoogleTest)
function(vlm_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 ${ARGN})
endfunction()
