# The Debian package built from this build with cpack, unpacked and run (see
# package_test.mjs). Needs dpkg-deb and dpkg-shlibdeps (dpkg-dev).
find_program(TARNWELL_DPKG_DEB dpkg-deb)
find_program(TARNWELL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARGET tarnwell AND TARGET fixture_mcp_server AND TARNWELL_DPKG_DEB AND TARNWELL_DPKG_SHLIBDEPS)
  add_test(NAME interop_package
    COMMAND ${TARNWELL_NODE} --test --test-concurrency=1 ${INTEROP_DIR}/package_test.mjs
    WORKING_DIRECTORY ${INTEROP_DIR})
  set_tests_properties(interop_package PROPERTIES
    ENVIRONMENT "CPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake;FIXTURE_MCP_SERVER=$<TARGET_FILE:fixture_mcp_server>"
    FIXTURES_REQUIRED interop_node_modules
    TIMEOUT 300
    LABELS interop)
endif()
