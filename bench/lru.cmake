# bench_lru: throughput of the cache under each lock it can be built with.
# A benchmark, not a test: run it by hand (build/bench/bench_lru [seconds]).
#
# src/LRU.cpp is compiled once per lock variant, its entry points renamed to
# <variant>_<name>, so both variants link into one program.
set(LRU_ENTRY_POINTS init_cache cache_get cache_put cache_del cache_get_hashed cache_put_hashed cache_del_hashed
    print_cache print_cache_to find_empty_location remove_front_element remove_element_from_deque insert_into_queue
    cache_evictions)

function(lru_variant variant)
  add_library(lru_${variant} OBJECT ${PROJECT_SOURCE_DIR}/src/LRU.cpp)
  target_include_directories(lru_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  foreach(fn ${LRU_ENTRY_POINTS})
    target_compile_definitions(lru_${variant} PRIVATE ${fn}=${variant}_${fn})
  endforeach()
  target_compile_definitions(lru_${variant} PRIVATE ${ARGN})
endfunction()

lru_variant(mutex)
lru_variant(spin LRU_SPIN_LOCK)

add_executable(bench_lru bench_lru.cpp $<TARGET_OBJECTS:lru_mutex> $<TARGET_OBJECTS:lru_spin>
  ${PROJECT_SOURCE_DIR}/src/KeyHash.cpp ${PROJECT_SOURCE_DIR}/src/ProcessExit.cpp
  ${PROJECT_SOURCE_DIR}/src/ProcessLimits.cpp)
target_include_directories(bench_lru PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_lru PRIVATE Threads::Threads)
