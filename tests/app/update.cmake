# The menu, update and printing suites of the shell. The update cases run the stand-in download
# service on 127.0.0.1 in the test process and make their keys and signatures with minisign.
add_executable(vlm_update_tests
  ${CMAKE_CURRENT_LIST_DIR}/menu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/print_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../stand-ins/loopback_server.cpp ${CMAKE_CURRENT_LIST_DIR}/../stand-ins/http_wire.cpp
)
target_include_directories(vlm_update_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(vlm_update_tests PRIVATE vlm_app vlm_test_support GTest::gtest_main GTest::gmock)
vlm_discover_tests(vlm_update_tests PROPERTIES LABELS unit)
