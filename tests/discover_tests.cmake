# Test lists are read when ctest starts, never during the build: a sanitizer build on a loaded or
# small machine can take longer than any short limit just to start, and a build must not fail for
# that. The limit only guards against an executable that hangs while listing its tests.
include(GoogleTest)
# A suite labelled unit joins the sanitizer run, which builds only the vlm_sanitizer_suites target.
function(vlm_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 ${ARGN})
  cmake_parse_arguments(PARSE_ARGV 1 discovered "" "" "PROPERTIES")
  list(FIND discovered_PROPERTIES LABELS labels_at)
  if(labels_at GREATER_EQUAL 0)
    math(EXPR labels_at "${labels_at} + 1")
    list(GET discovered_PROPERTIES ${labels_at} labels)
    if("unit" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY VLM_SANITIZER_SUITES ${target})
    endif()
  endif()
endfunction()

# A test of a refused write, by its gtest name, out of the target's discovered tests and run through
# tests/unprivileged.sh instead: as root (CI) it runs as an unprivileged user, as anyone else as is.
# It passes only when the one test ran and passed, so a skip fails.
function(vlm_add_unprivileged_test target test_name)
  add_test(NAME ${test_name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/unprivileged.sh $<TARGET_FILE:${target}> --gtest_filter=${test_name})
  set_tests_properties(${test_name} PROPERTIES PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\." ${ARGN})
  if("unit" IN_LIST ARGN)
    set_property(GLOBAL APPEND PROPERTY VLM_SANITIZER_SUITES ${target})
  endif()
endfunction()
