# Credential isolation and lost downstream sessions through the built
# tarnwell, against recording_server.mjs (an SDK server that issues sessions
# and lists tools per bearer token), restarted and killed as a real process.
if(TARGET tarnwell)
  add_test(NAME interop_passthrough
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/passthrough_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_passthrough PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
