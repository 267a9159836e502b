# What `cmake --install` puts where. Included before the targets are made, so
# that every target takes the relative run path; kiv_install_project() is
# called once all targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed programs and libraries find their companions relative to their own
# location, so an installed tree can be moved or unpacked under any prefix.
file(RELATIVE_PATH KIV_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${KIV_BIN_TO_LIB};$ORIGIN")

set(KIV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivSdk)
set(KIV_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kiv-diagnose)

function(kiv_install_project)
  if(NOT TARGET kiv_console OR NOT TARGET kiv_cli)
    return()
  endif()
  install(TARGETS kiv_console kiv_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS kiv_sdk kiv_common zentra cli_agent sdk_diagnose
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  # The SDK's public headers: the C operations, the host lifecycle, the
  # client classes and logs, the trace library, and what they include.
  get_target_property(sdk_api_dirs kiv_sdk INTERFACE_INCLUDE_DIRECTORIES)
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

  # The unit names the installed program, so it is written at install time,
  # when the prefix (cmake --install --prefix) is known.
  install(CODE "
    set(KIV_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/templates/kiv-console.service.in\"
      \"${CMAKE_BINARY_DIR}/install/kiv-console.service\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/install/kiv-console.service DESTINATION lib/systemd/system)
endfunction()
