# Run by `cmake --install` (through qm_install_configured): writes
# QM_CONF_FILE into QM_CONF_DESTINATION with the places of this very
# installation put in, which only the installation knows (the prefix can
# be given to cmake --install):
#   - "@QM_PREFIX@" (pkg-config files) becomes the install prefix;
#   - in manual pages, the default places /usr/local/lib/, /usr/local/include/
#     and /usr/local/share/ become the real libdir, includedir and datadir
#     (lib/x86_64-linux-gnu under /usr on Debian, for instance).
# QM_CONF_LIBDIR, QM_CONF_INCLUDEDIR and QM_CONF_DATADIR are the configured
# GNUInstallDirs values, relative to the prefix or absolute.
foreach(var QM_CONF_FILE QM_CONF_DESTINATION QM_CONF_LIBDIR QM_CONF_INCLUDEDIR QM_CONF_DATADIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallConfigured.cmake: ${var} is not set")
  endif()
endforeach()

function(qm_conf_place out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

file(READ "${QM_CONF_FILE}" qm_conf_text)
if(QM_CONF_FILE MATCHES "\\.[1-8]$")
  qm_conf_place(qm_conf_lib "${QM_CONF_LIBDIR}")
  qm_conf_place(qm_conf_include "${QM_CONF_INCLUDEDIR}")
  qm_conf_place(qm_conf_share "${QM_CONF_DATADIR}")
  foreach(kind lib include share)
    # roff wants \- for a hyphen that is part of a path, \% at its start
    # so that it is never hyphenated, and \: lets a long one break after a
    # slash.
    string(REPLACE "-" "\\-" qm_conf_roff "${qm_conf_${kind}}")
    string(REPLACE "/" "/\\:" qm_conf_roff "${qm_conf_roff}")
    string(REPLACE "/usr/local/${kind}/" "\\%${qm_conf_roff}/" qm_conf_text "${qm_conf_text}")
  endforeach()
else()
  string(REPLACE "@QM_PREFIX@" "${CMAKE_INSTALL_PREFIX}" qm_conf_text "${qm_conf_text}")
endif()

qm_conf_place(qm_conf_dir "${QM_CONF_DESTINATION}")
get_filename_component(qm_conf_name "${QM_CONF_FILE}" NAME)
set(qm_conf_out "$ENV{DESTDIR}${qm_conf_dir}/${qm_conf_name}")
message(STATUS "Installing: ${qm_conf_out}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${qm_conf_dir}")
file(WRITE "${qm_conf_out}" "${qm_conf_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qm_conf_out}")
