# Live capture without sudo: the rights an installed quemon starts with.
#
#   QM_INSTALL_CAPS=ON          quemon gets the file capabilities
#                               cap_net_raw,cap_net_admin (the narrower choice)
#   QM_INSTALL_SETUID=ON        quemon is installed set-user-ID root
#   QM_INSTALL_SETUID_GROUP=G   with either: owner root, group G, and only G's
#                               members may run it (mode 0750 or 4750)
#
# Both are done at install time by a script (one for each way), since only
# root can give either right and chown clears both: the order is chown, then
# chmod, then setcap. The scripts are also what the tests run on an installed
# copy. When the right cannot be given (not root, no setcap, a file system
# without file capabilities) the script warns and leaves quemon an ordinary
# program; the rest of the installation goes on.
#
# Included from Install.cmake after the rule that installs quemon, so that
# the scripts run on the installed file.

option(QM_INSTALL_SETUID "Install quemon set-user-ID root, so users can capture live without sudo" OFF)
option(QM_INSTALL_CAPS
       "Install quemon with the file capabilities cap_net_raw,cap_net_admin, so users can capture live without sudo"
       OFF)
set(QM_INSTALL_SETUID_GROUP "" CACHE STRING
    "With QM_INSTALL_SETUID or QM_INSTALL_CAPS: only members of this group may run quemon (mode 4750 or 0750)")

if(QM_INSTALL_SETUID AND QM_INSTALL_CAPS)
  message(FATAL_ERROR "QM_INSTALL_SETUID and QM_INSTALL_CAPS are both ON: choose one. "
                      "QM_INSTALL_CAPS gives quemon only the two capture capabilities, "
                      "set-user-ID root gives it every right until it drops them.")
endif()

# A group that does not exist would stop the installation half-way, at the
# chown: find out now.
if(NOT QM_INSTALL_SETUID_GROUP STREQUAL "")
  find_program(QM_GETENT_PROGRAM getent)
  if(QM_GETENT_PROGRAM)
    execute_process(COMMAND ${QM_GETENT_PROGRAM} group "${QM_INSTALL_SETUID_GROUP}"
                    RESULT_VARIABLE qm_group_rc OUTPUT_QUIET ERROR_QUIET)
  else()
    file(STRINGS /etc/group qm_group_lines REGEX "^${QM_INSTALL_SETUID_GROUP}:")
    set(qm_group_rc 1)
    if(qm_group_lines)
      set(qm_group_rc 0)
    endif()
  endif()
  if(NOT qm_group_rc EQUAL 0)
    message(FATAL_ERROR "QM_INSTALL_SETUID_GROUP: there is no group named "
                        "'${QM_INSTALL_SETUID_GROUP}' on this machine. Create it first "
                        "(groupadd ${QM_INSTALL_SETUID_GROUP}) or name another.")
  endif()
endif()

if(QM_INSTALL_CAPS)
  find_program(QM_SETCAP_PROGRAM setcap PATHS /usr/sbin /sbin)
  if(NOT QM_SETCAP_PROGRAM)
    message(WARNING "QM_INSTALL_CAPS: setcap not found (Debian package libcap2-bin): "
                    "the installation will leave quemon without capabilities.")
  endif()
endif()

# --- Set-user-ID root -------------------------------------------------------
set(QM_SETUID_SCRIPT ${CMAKE_BINARY_DIR}/cmake/qm_install_setuid.cmake)
file(WRITE ${QM_SETUID_SCRIPT} [=[
# Makes QM_SETUID_FILE set-user-ID root: owner root, mode 4755, or group
# QM_SETUID_GROUP and mode 4750 when that is given. Only root can do this;
# anyone else gets a warning and an installed quemon without the bit, and so
# does root when chown or chmod fails.
if(NOT QM_SETUID_FILE)
  message(FATAL_ERROR "qm_install_setuid: QM_SETUID_FILE not set")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE qm_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT qm_uid STREQUAL "0")
  message(WARNING "QM_INSTALL_SETUID: not installing as root, so ${QM_SETUID_FILE} "
                  "stays without the set-user-ID bit. As root: "
                  "chown root ${QM_SETUID_FILE} && chmod 4755 ${QM_SETUID_FILE}")
  return()
endif()
if(QM_SETUID_GROUP)
  set(qm_owner "0:${QM_SETUID_GROUP}")
  set(qm_mode 4750)
else()
  set(qm_owner "0:0")
  set(qm_mode 4755)
endif()
execute_process(COMMAND chown ${qm_owner} ${QM_SETUID_FILE} RESULT_VARIABLE qm_rc
                ERROR_VARIABLE qm_err)
if(qm_rc EQUAL 0)
  execute_process(COMMAND chmod ${qm_mode} ${QM_SETUID_FILE} RESULT_VARIABLE qm_rc
                  ERROR_VARIABLE qm_err)
endif()
if(NOT qm_rc EQUAL 0)
  execute_process(COMMAND chown 0:0 ${QM_SETUID_FILE} ERROR_QUIET)
  execute_process(COMMAND chmod 0755 ${QM_SETUID_FILE} ERROR_QUIET)
  message(WARNING "QM_INSTALL_SETUID: ${qm_err}${QM_SETUID_FILE} stays without the "
                  "set-user-ID bit (owner root, mode 0755).")
  return()
endif()
message(STATUS "Set-user-ID root (mode ${qm_mode}, owner ${qm_owner}): ${QM_SETUID_FILE}")
]=])

# --- File capabilities ------------------------------------------------------
set(QM_CAPS_SCRIPT ${CMAKE_BINARY_DIR}/cmake/qm_install_caps.cmake)
file(WRITE ${QM_CAPS_SCRIPT} [=[
# Gives QM_CAPS_FILE the file capabilities cap_net_raw and cap_net_admin,
# permitted and effective, with setcap (QM_SETCAP, else found here): owner
# root, mode 0755, or group QM_CAPS_GROUP and mode 0750 when that is given.
# When that cannot be done (not root, no setcap, a file system that keeps no
# file capabilities) a warning says why and the file is left an ordinary
# program: no capabilities, owner root, mode 0755 (or as it was, when not
# root).
if(NOT QM_CAPS_FILE)
  message(FATAL_ERROR "qm_install_caps: QM_CAPS_FILE not set")
endif()
set(qm_caps "cap_net_raw,cap_net_admin=ep")
set(qm_by_hand "As root: setcap ${qm_caps} ${QM_CAPS_FILE}")
execute_process(COMMAND id -u OUTPUT_VARIABLE qm_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT qm_uid STREQUAL "0")
  message(WARNING "QM_INSTALL_CAPS: not installing as root, so ${QM_CAPS_FILE} stays "
                  "without capabilities. ${qm_by_hand}")
  return()
endif()
if(NOT DEFINED QM_SETCAP)
  find_program(QM_SETCAP setcap PATHS /usr/sbin /sbin)
endif()
if(NOT QM_SETCAP OR NOT EXISTS "${QM_SETCAP}")
  message(WARNING "QM_INSTALL_CAPS: setcap not found (Debian package libcap2-bin), so "
                  "${QM_CAPS_FILE} stays without capabilities. Install it, then: "
                  "${qm_by_hand}")
  return()
endif()
if(QM_CAPS_GROUP)
  set(qm_owner "0:${QM_CAPS_GROUP}")
  set(qm_mode 0750)
else()
  set(qm_owner "0:0")
  set(qm_mode 0755)
endif()
execute_process(COMMAND chown ${qm_owner} ${QM_CAPS_FILE} RESULT_VARIABLE qm_rc
                ERROR_VARIABLE qm_err)
if(qm_rc EQUAL 0)
  execute_process(COMMAND chmod ${qm_mode} ${QM_CAPS_FILE} RESULT_VARIABLE qm_rc
                  ERROR_VARIABLE qm_err)
endif()
if(qm_rc EQUAL 0)
  execute_process(COMMAND ${QM_SETCAP} ${qm_caps} ${QM_CAPS_FILE} RESULT_VARIABLE qm_rc
                  OUTPUT_VARIABLE qm_err ERROR_VARIABLE qm_err)
endif()
if(NOT qm_rc EQUAL 0)
  # Back to what a plain installation leaves, so nothing is half done.
  execute_process(COMMAND ${QM_SETCAP} -r ${QM_CAPS_FILE} OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND chown 0:0 ${QM_CAPS_FILE} ERROR_QUIET)
  execute_process(COMMAND chmod 0755 ${QM_CAPS_FILE} ERROR_QUIET)
  string(STRIP "${qm_err}" qm_err)
  message(WARNING "QM_INSTALL_CAPS: could not give ${QM_CAPS_FILE} its capabilities "
                  "(${qm_err}), so it stays an ordinary program (owner root, mode 0755). "
                  "${qm_by_hand}")
  return()
endif()
message(STATUS "File capabilities ${qm_caps} (mode ${qm_mode}, owner ${qm_owner}): "
               "${QM_CAPS_FILE}")
]=])

if(TARGET quemon AND (QM_INSTALL_SETUID OR QM_INSTALL_CAPS))
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(quemon_dest "${CMAKE_INSTALL_BINDIR}/quemon")
  else()
    set(quemon_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quemon")
  endif()
  if(QM_INSTALL_SETUID)
    install(CODE "
      set(QM_SETUID_FILE \"\$ENV{DESTDIR}${quemon_dest}\")
      set(QM_SETUID_GROUP \"${QM_INSTALL_SETUID_GROUP}\")
      include(\"${QM_SETUID_SCRIPT}\")")
  else()
    install(CODE "
      set(QM_CAPS_FILE \"\$ENV{DESTDIR}${quemon_dest}\")
      set(QM_CAPS_GROUP \"${QM_INSTALL_SETUID_GROUP}\")
      set(QM_SETCAP \"${QM_SETCAP_PROGRAM}\")
      include(\"${QM_CAPS_SCRIPT}\")")
  endif()
endif()
