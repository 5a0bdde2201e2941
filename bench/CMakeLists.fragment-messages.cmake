# The message readers against their bare SQL on a large generated backup. The generator lives with
# the test fixtures, so this benchmark needs the tests configured too.
if(TARGET vlm_fixtures)
  add_executable(messages_bench ${CMAKE_CURRENT_LIST_DIR}/messages_bench.cpp)
  target_link_libraries(messages_bench PRIVATE vlm_messages vlm_reference_readers vlm_fixtures SQLite::SQLite3
                        benchmark::benchmark)
else()
  message(STATUS "messages_bench needs VLM_BUILD_TESTS=ON (it uses the test fixtures)")
endif()

# Crafted inputs that once cost quadratic time, beside the parse of the same bytes.
if(TARGET vlm_fixtures)
  add_executable(crafted_bench ${CMAKE_CURRENT_LIST_DIR}/crafted_bench.cpp)
  target_link_libraries(crafted_bench PRIVATE vlm_messages vlm_fixtures PkgConfig::PLIST benchmark::benchmark)
endif()
