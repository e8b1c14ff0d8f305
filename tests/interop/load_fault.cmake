# Many agents at once and faults under load, through the built tarnwell in
# front of the fixture server: audit accounting per call, SIGTERM, killed and
# restarted downstream servers, an audit log that cannot be written, integers
# past 2^53. Sizes come from LOAD_AGENTS and LOAD_CALLS_PER_AGENT (defaults
# sized for CI; set them in the environment of ctest to run it bigger).
if(TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_load_fault
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/load_fault_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_load_fault PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
