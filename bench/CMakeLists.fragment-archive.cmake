# Archive creation and verification on a generated 2 GiB live backup, beside cp, openssl and
# sha256sum, and bundles of its archive beside zip and unzip. The generator lives with the test
# fixtures, so these need the tests configured too.
if(TARGET vlm_fixtures)
  add_library(vlm_archive_corpus STATIC ${CMAKE_CURRENT_LIST_DIR}/archive_corpus.cpp)
  target_link_libraries(vlm_archive_corpus PUBLIC vlm_fixtures vlm_platform)
  add_executable(archive_bench ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
  target_link_libraries(archive_bench PRIVATE vlm_archive_ops vlm_archive_corpus benchmark::benchmark)
  target_compile_definitions(archive_bench PRIVATE VLM_INVOKE="$<TARGET_FILE:vlm-invoke>")
  add_dependencies(archive_bench vlm-invoke)
  add_executable(bundle_bench ${CMAKE_CURRENT_LIST_DIR}/bundle_bench.cpp)
  target_link_libraries(bundle_bench PRIVATE vlm_archive_ops vlm_archive_corpus benchmark::benchmark)
else()
  message(STATUS "archive_bench and bundle_bench need VLM_BUILD_TESTS=ON (they use the test fixtures)")
endif()
