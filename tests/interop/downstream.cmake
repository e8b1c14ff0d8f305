# The client manager against server-everything: start-up over stdio, and a
# pass-through server over streamable HTTP handshaken per agent session.
if(TARGET tarnwell_downstream)
  tarnwell_add_test(interop_downstream
    SOURCES downstream_everything_test.cc
    LIBS tarnwell_downstream)
  target_precompile_headers(interop_downstream REUSE_FROM tarnwell_net)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(interop_downstream PRIVATE -Wno-mismatched-new-delete)
  endif()
  set_tests_properties(interop_downstream PROPERTIES
    ENVIRONMENT "NODE_EXECUTABLE=${TARNWELL_NODE};EVERYTHING_SERVER_DIR=${INTEROP_DIR}/node_modules/@modelcontextprotocol/server-everything;LISTEN_PRELOAD=${INTEROP_DIR}/listen_loopback_preload.cjs"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
