# Tool pinning through the built tarnwell, in front of rugpull_server.mjs (an
# SDK server whose tool description turns poisoned after two calls), with the
# `tarnwell pins` commands run against the running gateway; the shipped
# screening rules against server-everything, server-filesystem and
# server-memory; and the demo's configuration (examples/demo) in front of the
# fixture server, as `make run` serves it.
if(TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_pinning
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/pinning_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_pinning PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>;EVERYTHING_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-everything;FILESYSTEM_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-filesystem;MEMORY_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-memory"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
