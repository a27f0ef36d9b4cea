# bench_hash_flood: keys crafted to share one probe run of the storage index,
# under the seed they were crafted against and under a random one. Run by hand
# (build/bench/bench_hash_flood [keys]).
add_executable(bench_hash_flood ${CMAKE_CURRENT_SOURCE_DIR}/bench_hash_flood.cpp)
target_link_libraries(bench_hash_flood PRIVATE kvstore_all)
