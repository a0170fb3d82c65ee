add_executable(cache_bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp)
target_link_libraries(cache_bench PRIVATE mod_cache benchmark::benchmark
  benchmark::benchmark_main)
