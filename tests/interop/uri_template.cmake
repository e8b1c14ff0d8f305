# This project's URI template matching against the MCP SDK's UriTemplate over
# generated templates and URIs (a bounded count from a fixed seed).
if(TARGET uri_template_match_tool)
  add_test(NAME interop_uri_template
    COMMAND ${TARNWELL_NODE} ${INTEROP_DIR}/uri_template_diff.mjs 3000 16
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_uri_template PROPERTIES
    ENVIRONMENT "URI_TEMPLATE_MATCH_TOOL=$<TARGET_FILE:uri_template_match_tool>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 120
    LABELS interop)
endif()
