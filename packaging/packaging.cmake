# Installation (`make install`) and the Debian package (`make package`).
#
# Two install components:
#   runtime  the gateway (debug information stripped), shell completions,
#            the README and the example configurations under share/;
#   service  what only the package ships: the systemd unit and a
#            configuration with its rules under /etc/tarnwell.
# `make install` installs the runtime component under PREFIX (and DESTDIR);
# the package holds both, under /usr.
include(GNUInstallDirs)

# The completion scripts come from the built program, so they always match
# its commands and flags.
set(_completion_dir ${CMAKE_CURRENT_BINARY_DIR}/completions)
# Every command, `completion` included, starts by loading a configuration;
# this minimal one is never used to serve.
set(_completion_config ${CMAKE_CURRENT_BINARY_DIR}/completions/config)
file(WRITE ${_completion_config}/gateway-config.yaml
  "server:\n  type: stdio\ndownstream_mcp_servers:\n  none:\n    type: stdio\n    command: \"true\"\naudit:\n  path: /dev/null\nlogging:\n  level: error\n")
add_custom_command(
  OUTPUT ${_completion_dir}/tarnwell.bash ${_completion_dir}/_tarnwell ${_completion_dir}/tarnwell.fish
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_completion_dir}
  COMMAND $<TARGET_FILE:tarnwell> completion bash --config-path ${_completion_config} > ${_completion_dir}/tarnwell.bash
  COMMAND $<TARGET_FILE:tarnwell> completion zsh --config-path ${_completion_config} > ${_completion_dir}/_tarnwell
  COMMAND $<TARGET_FILE:tarnwell> completion fish --config-path ${_completion_config} > ${_completion_dir}/tarnwell.fish
  DEPENDS tarnwell
  COMMENT "Generating shell completions")
add_custom_target(tarnwell_completions ALL
  DEPENDS ${_completion_dir}/tarnwell.bash ${_completion_dir}/_tarnwell ${_completion_dir}/tarnwell.fish)

install(TARGETS tarnwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# Debug information is most of the binary's size; the symbol table stays, so
# stack traces in the log still name their functions.
install(CODE "
  set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwell\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${_bin}\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"strip --strip-debug \${_bin} failed (\${_rc})\")
  endif()
" COMPONENT runtime)
install(FILES ${_completion_dir}/tarnwell.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarnwell COMPONENT runtime)
install(FILES ${_completion_dir}/_tarnwell DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT runtime)
install(FILES ${_completion_dir}/tarnwell.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwell COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwell/examples
        COMPONENT runtime)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnwell.service DESTINATION /lib/systemd/system COMPONENT service)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/gateway-config.yaml DESTINATION /etc/tarnwell COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/examples/rules/cel-rules.yaml ${PROJECT_SOURCE_DIR}/examples/rules/cel-response-rules.yaml
        DESTINATION /etc/tarnwell/rules COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell)
set(CPACK_PACKAGE_VERSION ${TARNWELL_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnwell developers <dev@tarnwell.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP security gateway: rules, redaction and audit between AI agents and MCP servers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
