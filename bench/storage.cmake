# bench_storage: the storage index at 1k, 100k and 1M keys against the linear
# scan. A benchmark, not a test: run it by hand (build/bench/bench_storage [seconds] [key counts...]).
add_executable(bench_storage ${CMAKE_CURRENT_SOURCE_DIR}/bench_storage.cpp)
target_link_libraries(bench_storage PRIVATE kvstore_all)
