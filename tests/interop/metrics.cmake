# The built tarnwell with metrics.listen, driven by the official SDK client;
# its /metrics read by an outside Prometheus text-format parser.
if(TARGET tarnwell_gateway AND TARGET tarnwell AND TARGET fixture_mcp_server)
  add_test(NAME interop_metrics
    COMMAND ${TARNWELL_NODE} --test ${INTEROP_DIR}/metrics_e2e_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_metrics PROPERTIES
    ENVIRONMENT "TARNWELL_BINARY=$<TARGET_FILE:tarnwell>;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 120
    LABELS interop)
endif()
