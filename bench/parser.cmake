add_executable(parser_bench ${CMAKE_CURRENT_LIST_DIR}/parser_bench.cpp)
target_link_libraries(parser_bench PRIVATE mod_parser mod_condition benchmark::benchmark
  benchmark::benchmark_main)
