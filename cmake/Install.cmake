# Installation: `cmake --install build [--prefix DIR]` puts every deliverable
# where a Linux user looks for it (GNUInstallDirs):
#
#   bin/                         quemon, quemon-plot and the other programs
#   lib/                         static libraries (libda2vidu.a, ...)
#   include/<module>/            their headers, at the same relative paths as in
#                                the source tree (#include "da2vidu/da2vidu.hpp")
#   lib/quemon-platform/         host object modules (wireform.o, ploth.o, ...)
#   lib/quemon-platform/softcpu/ soft-processor object modules (MIPS-I, big-
#                                endian ELF: kept apart so no host link picks
#                                them up by a wildcard)
#   share/quemon-platform/       the soft-processor linker script
#   share/man/man1/              manual pages
#
# Read at the end of the top-level CMakeLists.txt, when every target exists;
# each rule is guarded, since not every deliverable is in every tree.
include(GNUInstallDirs)

option(QM_INSTALL_SETUID "Install quemon set-user-ID root, so users can capture live without sudo" OFF)
set(QM_INSTALL_SETUID_GROUP "" CACHE STRING
    "With QM_INSTALL_SETUID: only members of this group may run quemon (mode 4750)")

set(QM_INSTALL_OBJDIR ${CMAKE_INSTALL_LIBDIR}/quemon-platform)
set(QM_INSTALL_SOFTCPU_OBJDIR ${QM_INSTALL_OBJDIR}/softcpu)
set(QM_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quemon-platform)

# --- Programs -------------------------------------------------------------
set(QM_INSTALLED_PROGRAMS "")
foreach(program quemon evgen de2reg de2drv simfeed-run simsink softcpu-run)
  if(TARGET ${program})
    get_target_property(type ${program} TYPE)
    if(type STREQUAL "EXECUTABLE")
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      list(APPEND QM_INSTALLED_PROGRAMS ${program})
    endif()
  endif()
endforeach()
if(TARGET quemon-plot)
  install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quemon-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND QM_INSTALLED_PROGRAMS quemon-plot)
endif()

# Set-user-ID root, done by a script at install time: the owner has to be
# root before the bit means anything, and chown clears the bit, so the order
# is chown, then chmod. The script is also what tests run on an installed copy.
set(QM_SETUID_SCRIPT ${CMAKE_BINARY_DIR}/cmake/qm_install_setuid.cmake)
file(WRITE ${QM_SETUID_SCRIPT} [=[
# Makes QM_SETUID_FILE set-user-ID root: owner root, mode 4755, or group
# QM_SETUID_GROUP and mode 4750 when that is given. Only root can do this;
# anyone else gets a warning and an installed quemon without the bit.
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
execute_process(COMMAND chown ${qm_owner} ${QM_SETUID_FILE} RESULT_VARIABLE qm_rc)
if(NOT qm_rc EQUAL 0)
  message(FATAL_ERROR "QM_INSTALL_SETUID: chown ${qm_owner} ${QM_SETUID_FILE} failed")
endif()
execute_process(COMMAND chmod ${qm_mode} ${QM_SETUID_FILE} RESULT_VARIABLE qm_rc)
if(NOT qm_rc EQUAL 0)
  message(FATAL_ERROR "QM_INSTALL_SETUID: chmod ${qm_mode} ${QM_SETUID_FILE} failed")
endif()
message(STATUS "Set-user-ID root (mode ${qm_mode}, owner ${qm_owner}): ${QM_SETUID_FILE}")
]=])
if(QM_INSTALL_SETUID AND TARGET quemon)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(quemon_dest "${CMAKE_INSTALL_BINDIR}/quemon")
  else()
    set(quemon_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quemon")
  endif()
  install(CODE "
    set(QM_SETUID_FILE \"\$ENV{DESTDIR}${quemon_dest}\")
    set(QM_SETUID_GROUP \"${QM_INSTALL_SETUID_GROUP}\")
    include(\"${QM_SETUID_SCRIPT}\")")
endif()

# --- Libraries and headers -------------------------------------------------
# da2vidu is the register library; ipsum supplies the ip_checksum that
# wireform.o expects from its linking program; sim_link is our NetLink,
# NetLinkMsg, Args and get_now_ns, which simfeed.o expects from its linking
# program (its header is included by plain name: add -I include/sim_link).
foreach(library da2vidu ipsum sim_link)
  if(TARGET ${library})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      install(TARGETS ${library} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
endforeach()

if(TARGET da2vidu)
  install(FILES ${PROJECT_SOURCE_DIR}/da2vidu/da2vidu.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/da2vidu)
endif()
if(TARGET simfeed_sender OR TARGET wireform)
  # wireform.hpp reads the descriptor record from simfeed.hpp.
  install(FILES ${PROJECT_SOURCE_DIR}/simfeed/simfeed.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/simfeed)
endif()
if(TARGET wireform)
  install(FILES ${PROJECT_SOURCE_DIR}/wireform/wireform.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wireform)
endif()
if(TARGET ploth)
  install(FILES ${PROJECT_SOURCE_DIR}/allocator/ploth.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/allocator)
endif()
if(TARGET sim_link)
  install(FILES ${PROJECT_SOURCE_DIR}/lib/netlink/sim_link.hpp
                ${PROJECT_SOURCE_DIR}/lib/netlink/nl_walk.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sim_link)
endif()

# --- Object modules --------------------------------------------------------
# Every module is a file build/obj/NAME.o made by a custom command in the
# module's directory; one whose command is in this tree is installed (and so
# must have been built).
function(qm_install_object name destination)
  set(object ${QM_OBJ_DIR}/${name}.o)
  foreach(dir softcpu wireform allocator simfeed)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      get_source_file_property(generated ${object} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} GENERATED)
      if(generated)
        install(FILES ${object} DESTINATION ${destination})
        return()
      endif()
    endif()
  endforeach()
endfunction()
foreach(module wireform ploth simfeed)
  qm_install_object(${module} ${QM_INSTALL_OBJDIR})
endforeach()
foreach(module bitstep bitstep_wsll bitstep_wsll1 hwsync)
  qm_install_object(${module} ${QM_INSTALL_SOFTCPU_OBJDIR})
endforeach()
if(TARGET softcpu-run AND SOFTCPU_LINKER_SCRIPT)
  # Images that softcpu-run loads are linked with this script.
  install(FILES ${SOFTCPU_LINKER_SCRIPT} DESTINATION ${QM_INSTALL_DATADIR})
endif()

# --- Manual pages ----------------------------------------------------------
# One page per installed program, from man/NAME.1.
foreach(program IN LISTS QM_INSTALLED_PROGRAMS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(AUTHOR_WARNING "man/${program}.1 is missing: ${program} is installed without a manual page")
  endif()
endforeach()
