# The CEL rule engines: request rules and response rules with redaction.
add_library(tarnwell_cel_engines STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cel_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/cel_response_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/listing_rules.cc
)
target_include_directories(tarnwell_cel_engines PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarnwell_cel_engines PUBLIC tarnwell_validation tarnwell_cel tarnwell_config tarnwell_log
                                           tarnwell_mcp PkgConfig::RE2)

tarnwell_add_test(cel_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cel_engine_test.cc ${CMAKE_CURRENT_LIST_DIR}/cel_response_engine_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/listing_rules_test.cc
  LIBS tarnwell_cel_engines tarnwell_config)
target_compile_definitions(cel_engine_test PRIVATE TARNWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
