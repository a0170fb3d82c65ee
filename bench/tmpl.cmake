# Template rendering: parse + execute of typical, loop-heavy and printf-heavy templates.
if(TARGET mod_tmpl)
  add_executable(tmpl_bench ${CMAKE_CURRENT_LIST_DIR}/tmpl_bench.cpp
                 ${PROJECT_SOURCE_DIR}/src/engine/renderer.cpp)
  target_link_libraries(tmpl_bench PRIVATE mod_tmpl mod_json benchmark::benchmark
    benchmark::benchmark_main)
endif()
