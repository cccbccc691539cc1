# Installation: `cmake --install build [--prefix DIR]`. Every program,
# object module and library is installed by the function that declares it,
# beside its sources (cmake/Targets.cmake has the layout). What is left here
# needs all of them installed first: it is read at the end of the top-level
# CMakeLists.txt, so its rules run after those of every directory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Set-user-ID root or file capabilities for quemon, when asked.
include(${CMAKE_CURRENT_LIST_DIR}/InstallRights.cmake)

# --- The CMake package quemon_platform -------------------------------------
# find_package(quemon_platform) gives a target quemon_platform::NAME for each
# library (STATIC) and host object module (OBJECT) that the directories
# declared, with the installed headers on its include path.
set(qm_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quemon_platform)
set(qm_targets "")
get_property(qm_deliverables GLOBAL PROPERTY QM_EXPORTED_DELIVERABLES)
foreach(record IN LISTS qm_deliverables)
  string(REPLACE "|" ";" fields "${record}")
  list(GET fields 0 name)
  list(GET fields 1 kind)
  list(GET fields 2 file)
  list(GET fields 3 includes)
  set(include_root ${CMAKE_INSTALL_INCLUDEDIR})
  if(NOT IS_ABSOLUTE "${include_root}")
    set(include_root "\${QM_PREFIX}/${include_root}")
  endif()
  if(NOT IS_ABSOLUTE "${file}")
    set(file "\${QM_PREFIX}/${file}")
  endif()
  set(include_dirs "${include_root}")
  if(NOT includes STREQUAL "")
    string(REPLACE "," ";" includes "${includes}")
    foreach(dir IN LISTS includes)
      string(APPEND include_dirs ";${include_root}/${dir}")
    endforeach()
  endif()
  if(kind STREQUAL "OBJECT")
    set(location_property IMPORTED_OBJECTS)
  else()
    set(location_property IMPORTED_LOCATION)
  endif()
  string(APPEND qm_targets
    "if(NOT TARGET quemon_platform::${name})\n"
    "  add_library(quemon_platform::${name} ${kind} IMPORTED)\n"
    "  set_target_properties(quemon_platform::${name} PROPERTIES\n"
    "    ${location_property} \"${file}\"\n"
    "    INTERFACE_INCLUDE_DIRECTORIES \"${include_dirs}\")\n"
    "endif()\n")
endforeach()

set(qm_config_in ${CMAKE_BINARY_DIR}/cmake/quemon_platformConfig.cmake.in)
file(WRITE ${qm_config_in}
  "# quemon_platform: the board register library, the netlink link library,\n"
  "# the checksum library and the host object modules, as imported targets\n"
  "# quemon_platform::NAME. An object module needs what its linking program\n"
  "# supplies: add quemon_platform::ipsum to wireform for ip_checksum, and\n"
  "# quemon_platform::sim_link to simfeed for NetLink and the rest.\n"
  "@PACKAGE_INIT@\n"
  "set(QM_PREFIX \"\${PACKAGE_PREFIX_DIR}\")\n"
  "${qm_targets}"
  "check_required_components(quemon_platform)\n")
configure_package_config_file(${qm_config_in}
  ${CMAKE_BINARY_DIR}/cmake/quemon_platformConfig.cmake
  INSTALL_DESTINATION ${qm_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/quemon_platformConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/quemon_platformConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/quemon_platformConfigVersion.cmake
        DESTINATION ${qm_package_dir})

# The programs this tree installs, one a line, for the install tests.
get_property(qm_programs GLOBAL PROPERTY QM_PROGRAMS)
string(REPLACE ";" "\n" qm_programs "${qm_programs}")
file(WRITE ${CMAKE_BINARY_DIR}/installed-programs.txt "${qm_programs}\n")
