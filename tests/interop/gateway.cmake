# The built tarnwell, started as its own process by the official SDK client
# over stdio, HTTP+SSE and streamable HTTP, in front of the fixture server,
# server-everything and server-filesystem.
if(TARGET tarnwell_gateway AND TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_gateway
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/gateway_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_gateway PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>;EVERYTHING_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-everything;FILESYSTEM_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-filesystem"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
