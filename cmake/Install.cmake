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

# Set-user-ID root or file capabilities for quemon, when asked.
include(${CMAKE_CURRENT_LIST_DIR}/InstallRights.cmake)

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
