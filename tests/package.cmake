# The Debian package: built from the release tree, installed into a throw-away root, checked.
if(TARGET notifyd AND NOT NOTIFY_SANITIZE)
  add_test(NAME package_deb COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_deb.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS integration RUN_SERIAL TRUE)
endif()
