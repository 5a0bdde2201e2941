# The transcript PDF of a large export against bare libharu setting the same text objects.
add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE vlm_export hpdf benchmark::benchmark)
