# The AI rule engines: request and response rules judged by a chat model.
add_library(tarnwell_ai_engines STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ai_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/ai_response_engine.cc
)
target_include_directories(tarnwell_ai_engines PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarnwell_ai_engines PUBLIC tarnwell_validation tarnwell_llm tarnwell_config tarnwell_log
                                          tarnwell_mcp)
target_precompile_headers(tarnwell_ai_engines REUSE_FROM tarnwell_net)

tarnwell_add_test(ai_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_engine_test.cc
  LIBS tarnwell_ai_engines tarnwell_fake_chat)
target_precompile_headers(ai_engine_test REUSE_FROM tarnwell_net)
target_compile_definitions(ai_engine_test PRIVATE TARNWELL_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")

# Shadow rules of all four kinds, CEL and AI, in the real chains.
tarnwell_add_test(shadow_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shadow_rules_test.cc
  LIBS tarnwell_ai_engines tarnwell_cel_engines tarnwell_fake_chat)
target_precompile_headers(shadow_rules_test REUSE_FROM tarnwell_net)
