# kvbench: load generator for this store, memcached and Redis, built on the
# client's connection, request and random-text functions, with TLS from
# OpenSSL 3 (found by the top-level CMakeLists.txt for the server's TLS port).
# echo_server: the wire ceiling, the server's thread shape with nothing behind it.
# Both are run by bench/compare.sh; neither needs gtest.
add_executable(kvbench kvbench.cpp)
target_link_libraries(kvbench PRIVATE kvstore_all OpenSSL::SSL OpenSSL::Crypto)
add_executable(echo_server echo_server.cpp)
target_include_directories(echo_server PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(echo_server PRIVATE Threads::Threads)
