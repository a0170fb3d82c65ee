# Template rendering against the recorded outputs; builds the renderer on its own so that the
# test does not need the rest of the engine (store, cache, senders).
if(TARGET mod_tmpl)
  notify_test(renderer_test
    SOURCES ${PROJECT_SOURCE_DIR}/src/engine/renderer.cpp
            ${PROJECT_SOURCE_DIR}/src/engine/renderer_test.cpp
    LIBS mod_tmpl mod_json test_support)
endif()
