# Trace context and the audit chain through the built tarnwell, against
# recording_server.mjs (an SDK server that answers with the _meta it got);
# `tarnwell audit verify` run on the audit files it wrote, and on copies
# tampered with.
if(TARGET tarnwell)
  add_test(NAME interop_audit_trail
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/audit_trail_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_audit_trail PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
