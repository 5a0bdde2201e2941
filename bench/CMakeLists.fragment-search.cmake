# Message search on a generated million-message backup, indexed against row by row. The generator
# comes with the test suites.
if(TARGET vlm_fixtures)
  add_executable(search_bench ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
  target_link_libraries(search_bench PRIVATE vlm_messages vlm_reference_readers vlm_fixtures benchmark::benchmark
                        SQLite::SQLite3)
endif()
