# Black-box suites: tests/blackbox/test_*.py drive the real notifyd binary over HTTP.
if(TARGET notifyd AND NOT NOTIFY_SANITIZE)
  file(GLOB NOTIFY_BLACKBOX_SUITES ${CMAKE_CURRENT_SOURCE_DIR}/blackbox/test_*.py)
  foreach(suite ${NOTIFY_BLACKBOX_SUITES})
    get_filename_component(n ${suite} NAME_WE)
    add_test(NAME blackbox_${n}
      COMMAND /usr/bin/python3 -m unittest -v ${n}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/blackbox)
    set_tests_properties(blackbox_${n} PROPERTIES LABELS integration RUN_SERIAL TRUE
      ENVIRONMENT "NOTIFY_SOURCE_DIR=${PROJECT_SOURCE_DIR};NOTIFY_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
