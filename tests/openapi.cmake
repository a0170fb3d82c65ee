# api/openapi.yaml linted with Redocly's CLI at a pinned version, which scripts/test.sh installs
# under the build tree (build/tools). No telemetry, no update check: tests talk to loopback only.
if(NOT NOTIFY_SANITIZE)
  add_test(NAME openapi_lint
    COMMAND ${PROJECT_BINARY_DIR}/tools/node_modules/.bin/redocly lint --config api/redocly.yaml
            api/openapi.yaml
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(openapi_lint PROPERTIES LABELS integration
    ENVIRONMENT "REDOCLY_TELEMETRY=off;REDOCLY_SUPPRESS_UPDATE_NOTICE=true")
endif()
