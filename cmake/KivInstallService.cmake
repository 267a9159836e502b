# Run by `cmake --install` (see kiv_install_service in KivInstall.cmake): what
# a package's post-installation step does for the service.
#
# kiv_install_service_state(CONFDIR EXAMPLE SYSUSERS USER)
# Puts the default configuration EXAMPLE in CONFDIR where no configuration
# exists yet (the operator's file is never replaced). Installing into the
# running system as root (no DESTDIR) also creates the service's account from
# the sysusers.d snippet SYSUSERS and gives it CONFDIR (mode 0750), where it
# writes the backups that record disks added at run time, and the file's group
# (root:USER, 0640), so that it reads the file. No other user can change
# either: the console refuses a configuration that others could change.
function(kiv_install_service_state confdir example sysusers user)
  set(root "$ENV{DESTDIR}")
  set(conf "${root}${confdir}/veyra.conf")
  set(owned_file "")
  if(EXISTS "${conf}" OR IS_SYMLINK "${conf}")
    message(STATUS "Kept: ${conf} (the operator's configuration)")
  else()
    set(owned_file "${confdir}/veyra.conf")
    file(MAKE_DIRECTORY "${root}${confdir}")
    file(COPY_FILE "${root}${example}" "${conf}" ONLY_IF_DIFFERENT)
    file(CHMOD "${conf}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
    message(STATUS "Installing: ${conf} (default configuration, memory only)")
  endif()

  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT root STREQUAL "" OR NOT uid STREQUAL "0")
    message(STATUS "Not installed into the running system as root: create the account with "
      "`systemd-sysusers ${sysusers}`, then `chown ${user}:${user} ${confdir}`, "
      "`chmod 0750 ${confdir}` and `chown root:${user} ${confdir}/veyra.conf`")
    return()
  endif()
  find_program(sysusers_program systemd-sysusers PATHS /usr/bin /bin /usr/sbin NO_CACHE REQUIRED)
  execute_process(COMMAND ${sysusers_program} "${sysusers}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "systemd-sysusers ${sysusers} failed (${result})")
  endif()
  execute_process(COMMAND chown "${user}:${user}" "${confdir}" COMMAND_ERROR_IS_FATAL ANY)
  if(owned_file)
    execute_process(COMMAND chown "root:${user}" "${owned_file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(CHMOD "${confdir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE)
  message(STATUS "Service account ${user}; ${confdir} is ${user}:${user}, mode 0750")
endfunction()
