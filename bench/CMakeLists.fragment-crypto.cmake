add_executable(crypto_hot_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_hot_bench.cpp)
target_link_libraries(crypto_hot_bench PRIVATE crypto_hot OpenSSL::Crypto benchmark::benchmark)
