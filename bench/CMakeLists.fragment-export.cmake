# The transcript PDF of a large export against bare Pango and cairo showing the same lines.
pkg_check_modules(BENCH_PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo-pdf)
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE vlm_export PkgConfig::BENCH_PANGOCAIRO benchmark::benchmark)

# The verified export of a generated 1 GiB backup beside zip -r -6 of the same staged files.
if(TARGET vlm_test_support AND TARGET vlm_fixtures)
  add_executable(verified_export_bench ${CMAKE_CURRENT_LIST_DIR}/verified_export_bench.cpp)
  target_link_libraries(verified_export_bench PRIVATE vlm_verified_export vlm_test_support vlm_fixtures SQLite::SQLite3
                        fmt::fmt benchmark::benchmark)
endif()
