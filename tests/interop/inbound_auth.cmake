# Agent authentication through the built tarnwell: the SDK client with bearer
# tokens over both HTTP front ends, tokens minted by jose, a JWKS served over
# https by the test and rotated, two agents with their own tool lists.
if(TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_inbound_auth
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/inbound_auth_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_inbound_auth PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
