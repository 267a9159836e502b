# What `cmake --install` puts where. Included before the targets are made, so
# that every target takes the relative run path; kiv_install_project() is
# called once all targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivSdk)
set(KIV_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kiv-diagnose)
# Libraries only the console loads (the command-line agent and the diagnose
# plug-in) stay out of the public library directory. The build tree keeps the
# same layout, so the console finds its plug-in the same way in both.
set(KIV_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/kiv)
set(KIV_BUILD_PKGLIBDIR ${CMAKE_BINARY_DIR}/${KIV_INSTALL_PKGLIBDIR})

# Installed programs and libraries find their companions relative to their own
# location, so an installed tree can be moved or unpacked under any prefix.
file(RELATIVE_PATH KIV_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH KIV_BIN_TO_PKGLIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KIV_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH KIV_PKGLIB_TO_LIB /prefix/${KIV_INSTALL_PKGLIBDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${KIV_BIN_TO_LIB};$ORIGIN")

# The service's own account and the paths its unit names.
set(KIV_SERVICE_USER kiv)
set(KIV_UNIT_NAME kiv-console)

function(kiv_install_project)
  if(NOT TARGET kiv_console OR NOT TARGET kiv_cli)
    return()
  endif()
  # Every installed library carries the project's major version in its SONAME,
  # so a later incompatible version can be installed beside it.
  set(public_libraries kiv_sdk kiv_common zentra)
  set(private_libraries cli_agent sdk_diagnose)
  set_target_properties(${public_libraries} ${private_libraries} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  set_target_properties(${private_libraries} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KIV_BUILD_PKGLIBDIR}
    INSTALL_RPATH "$ORIGIN/${KIV_PKGLIB_TO_LIB};$ORIGIN")
  # The console links the agent and loads the plug-in from the private folder.
  set_target_properties(kiv_console PROPERTIES
    INSTALL_RPATH "$ORIGIN/${KIV_BIN_TO_LIB};$ORIGIN/${KIV_BIN_TO_PKGLIB}")
  target_compile_definitions(kiv_console_core PRIVATE KIV_PLUGIN_DIR_FROM_BIN="${KIV_BIN_TO_PKGLIB}")

  install(TARGETS kiv_console kiv_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${public_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The plug-ins load the agent by its SONAME and nothing links it after
  # install, so it needs no link-time name; the console loads the plug-in by
  # its unversioned name (--plugin), so the plug-in keeps it.
  install(TARGETS cli_agent LIBRARY DESTINATION ${KIV_INSTALL_PKGLIBDIR} NAMELINK_SKIP)
  install(TARGETS sdk_diagnose LIBRARY DESTINATION ${KIV_INSTALL_PKGLIBDIR})

  # The SDK's public headers: the C operations, the host lifecycle, the
  # client classes and logs, the trace library, and what they include.
  install(FILES
    ${PROJECT_SOURCE_DIR}/test/tools/diagnose/cli_sdk/kiv_sdk_api.h
    ${PROJECT_SOURCE_DIR}/platform/kiv_sdk/include/kiv_sdk_host.h
    ${PROJECT_SOURCE_DIR}/platform/kiv_sdk/include/kiv_client.h
    ${PROJECT_SOURCE_DIR}/platform/kiv_sdk/include/kiv_client_log.h
    ${PROJECT_SOURCE_DIR}/platform/kiv_sdk/include/kiv_service.h
    ${PROJECT_SOURCE_DIR}/platform/kiv_common/kiv_logger.h
    ${PROJECT_SOURCE_DIR}/platform/zentra/zentra.h
    ${PROJECT_SOURCE_DIR}/src/common/kiv_ref.h
    DESTINATION ${KIV_INSTALL_INCLUDEDIR})

  # pkg-config and CMake find the SDK relative to their own files.
  file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/kiv_sdk.pc.in
    ${CMAKE_BINARY_DIR}/install/kiv_sdk.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/kiv_sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  file(RELATIVE_PATH KIV_CMAKEDIR_TO_PREFIX /prefix/${KIV_INSTALL_CMAKEDIR} /prefix)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/KivSdkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/install/KivSdkConfig.cmake
    INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR KIV_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/KivSdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/install/KivSdkConfig.cmake ${CMAKE_BINARY_DIR}/install/KivSdkConfigVersion.cmake
    DESTINATION ${KIV_INSTALL_CMAKEDIR})

  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/kiv-console.1 ${PROJECT_SOURCE_DIR}/docs/man/kiv-cli.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KIV_INSTALL_DOCDIR})
  kiv_install_service()
endfunction()

# The service: its unit, its account, its default configuration, log rotation
# and shell completion. The configuration directory follows GNUInstallDirs at
# install time: /etc/veyra under the prefix /usr, PREFIX/etc/veyra otherwise.
function(kiv_install_service)
  set(templates ${PROJECT_SOURCE_DIR}/cmake/templates)
  set(staged ${CMAKE_BINARY_DIR}/install)
  set(example_dir ${KIV_INSTALL_DOCDIR}/examples)
  install(FILES ${templates}/veyra.conf DESTINATION ${example_dir})
  install(FILES ${templates}/kiv-console.sysusers DESTINATION lib/sysusers.d RENAME ${KIV_UNIT_NAME}.conf)
  install(FILES ${templates}/kiv.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kiv-console)
  install(FILES ${templates}/kiv.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kiv-cli)
  # The unit and the rotation snippet name installed paths, so they are
  # written at install time, when the prefix (cmake --install --prefix) is
  # known; the configuration is put in place only where none exists.
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL \"/usr\")
      set(sysconfdir /etc)
    else()
      set(sysconfdir \"\${prefix}/etc\")
    endif()
    set(KIV_UNIT_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    set(KIV_UNIT_CONFDIR \"\${sysconfdir}/veyra\")
    set(KIV_SERVICE_USER ${KIV_SERVICE_USER})
    set(KIV_UNIT_NAME ${KIV_UNIT_NAME})
    configure_file(\"${templates}/kiv-console.service.in\" \"${staged}/kiv-console.service\" @ONLY)
    configure_file(\"${templates}/kiv-console.logrotate.in\" \"${staged}/kiv-console.logrotate\" @ONLY)
    file(INSTALL \"${staged}/kiv-console.service\" DESTINATION \"\${prefix}/lib/systemd/system\")
    file(INSTALL \"${staged}/kiv-console.logrotate\" DESTINATION \"\${sysconfdir}/logrotate.d\"
      RENAME ${KIV_UNIT_NAME})
    include(\"${PROJECT_SOURCE_DIR}/cmake/KivInstallService.cmake\")
    kiv_install_service_state(\"\${KIV_UNIT_CONFDIR}\" \"\${prefix}/${example_dir}/veyra.conf\"
      \"\${prefix}/lib/sysusers.d/${KIV_UNIT_NAME}.conf\" ${KIV_SERVICE_USER})")
endfunction()
