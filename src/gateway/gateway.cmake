# The gateway itself: construction, front end, server assembly, registration,
# the tool pipeline and forwarding. It joins the parts built beside it, so it
# is defined once they all are.
set(_gateway_parts tarnwell_validation tarnwell_cel_engines tarnwell_downstream tarnwell_metrics tarnwell_mcp_http
    tarnwell_pinning)
set(_gateway_ready TRUE)
foreach(_part ${_gateway_parts})
  if(NOT TARGET ${_part})
    set(_gateway_ready FALSE)
  endif()
endforeach()

if(_gateway_ready)
  add_library(tarnwell_gateway STATIC
    ${CMAKE_CURRENT_LIST_DIR}/audit_health.cc
    ${CMAKE_CURRENT_LIST_DIR}/forwarding.cc
    ${CMAKE_CURRENT_LIST_DIR}/front_end.cc
    ${CMAKE_CURRENT_LIST_DIR}/gateway.cc
    ${CMAKE_CURRENT_LIST_DIR}/gateway_metrics.cc
    ${CMAKE_CURRENT_LIST_DIR}/inbound_auth.cc
    ${CMAKE_CURRENT_LIST_DIR}/pin_guard.cc
    ${CMAKE_CURRENT_LIST_DIR}/prefixed_name.cc
    ${CMAKE_CURRENT_LIST_DIR}/registration.cc
    ${CMAKE_CURRENT_LIST_DIR}/rule_check.cc
    ${CMAKE_CURRENT_LIST_DIR}/rule_reload.cc
    ${CMAKE_CURRENT_LIST_DIR}/rule_set.cc
    ${CMAKE_CURRENT_LIST_DIR}/screening_flags.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_assembly.cc
    ${CMAKE_CURRENT_LIST_DIR}/tool_pipeline.cc
  )
  target_include_directories(tarnwell_gateway PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarnwell_gateway PUBLIC ${_gateway_parts} tarnwell_config tarnwell_log tarnwell_mcp tarnwell_pinning
                                              tarnwell_telemetry)
  # The AI rule engines are optional at build time: without them a
  # configuration that enables AI rules fails to start, naming the reason.
  if(TARGET tarnwell_ai_engines)
    target_link_libraries(tarnwell_gateway PUBLIC tarnwell_ai_engines)
    target_compile_definitions(tarnwell_gateway PRIVATE TARNWELL_HAVE_AI_ENGINES)
  endif()
else()
  message(STATUS "gateway: waiting for its parts (${_gateway_parts}); tarnwell_gateway not defined")
endif()

# Uses the fixture MCP server (tests/fixtures) as its downstream child process.
if(_gateway_ready)
  tarnwell_add_test(gateway_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_health_test.cc ${CMAKE_CURRENT_LIST_DIR}/gateway_pure_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/gateway_test.cc ${CMAKE_CURRENT_LIST_DIR}/gateway_metrics_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/pin_guard_test.cc
            ${CMAKE_CURRENT_LIST_DIR}/rule_check_test.cc ${CMAKE_CURRENT_LIST_DIR}/rule_reload_test.cc
    LIBS tarnwell_gateway)
  add_dependencies(gateway_test fixture_mcp_server)
  target_compile_definitions(gateway_test PRIVATE FIXTURE_MCP_SERVER="$<TARGET_FILE:fixture_mcp_server>")
  # Seven files in one unit took 31 s to compile; three a unit keeps each
  # well under that and lets both cores work on them.
  set_target_properties(gateway_test PROPERTIES UNITY_BUILD_BATCH_SIZE 3)
endif()
