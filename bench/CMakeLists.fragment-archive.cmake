# Archive creation and verification on a generated 2 GiB live backup, beside cp, openssl and
# sha256sum. The generator lives with the test fixtures, so this needs the tests configured too.
if(TARGET vlm_fixtures)
  add_executable(archive_bench ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
  target_link_libraries(archive_bench PRIVATE vlm_archive_ops vlm_fixtures benchmark::benchmark)
else()
  message(STATUS "archive_bench needs VLM_BUILD_TESTS=ON (it uses the test fixtures)")
endif()
