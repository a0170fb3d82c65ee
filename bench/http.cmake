# HTTP front: a /health server for the load comparison (bench/http_health.sh) and a
# micro-benchmark of routing and chain dispatch.
if(TARGET mod_http)
  add_executable(http_health_server ${CMAKE_CURRENT_LIST_DIR}/http_health_server.cpp)
  target_link_libraries(http_health_server PRIVATE mod_http)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE mod_http benchmark::benchmark)
endif()
