# Cluster suites: tests/cluster/test_*.py run the real notifyd binary against a Galera cluster
# (scripts/galera.sh) and kill its nodes under load. Short forms run with every test run;
# NOTIFY_CLUSTER_LONG=1 in the environment runs the long ones.
if(TARGET notifyd AND NOT NOTIFY_SANITIZE)
  file(GLOB NOTIFY_CLUSTER_SUITES ${CMAKE_CURRENT_SOURCE_DIR}/cluster/test_*.py)
  foreach(suite ${NOTIFY_CLUSTER_SUITES})
    get_filename_component(n ${suite} NAME_WE)
    add_test(NAME cluster_${n}
      COMMAND /usr/bin/python3 -m unittest -v ${n}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/cluster)
    set_tests_properties(cluster_${n} PROPERTIES LABELS cluster RUN_SERIAL TRUE TIMEOUT 900
      ENVIRONMENT "NOTIFY_SOURCE_DIR=${PROJECT_SOURCE_DIR};NOTIFY_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
