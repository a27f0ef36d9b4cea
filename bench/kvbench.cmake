# kvbench: load generator for this store, memcached and Redis, built on the
# client's connection, request and random-text functions, with TLS from
# OpenSSL 3 (Debian: libssl-dev); only kvbench links it.
# echo_server: the wire ceiling, the server's thread shape with nothing behind it.
# Both are run by bench/compare.sh; neither needs gtest.
find_package(OpenSSL 3 COMPONENTS SSL Crypto)
if(OPENSSL_FOUND)
  add_executable(kvbench kvbench.cpp)
  target_link_libraries(kvbench PRIVATE kvstore_all OpenSSL::SSL OpenSSL::Crypto)
else()
  message(STATUS "OpenSSL 3 not found: kvbench is not built (Debian: libssl-dev)")
endif()
add_executable(echo_server echo_server.cpp)
target_include_directories(echo_server PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(echo_server PRIVATE Threads::Threads)
