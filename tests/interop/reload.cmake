# Rule reloading through the built tarnwell: SIGHUP sent to the process and
# `start --watch`, with the fixture server downstream and the SDK client as
# the agent.
if(TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_reload
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/reload_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_reload PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
