# What a directory calls to declare its deliverables: a program, a host or
# soft-processor object module, a library. Each function builds the target
# and states, in the same place, how it is installed, so that nothing is
# installed from a list kept elsewhere:
#
#   bin/                          programs (qm_add_program)
#   share/man/man1/               their manual pages, man/NAME.1
#   share/bash-completion/...     their bash completion, from NAME --help
#   lib/                          static libraries (qm_install_library)
#   lib/quemon-platform/          host object modules (qm_deliver_object)
#   lib/quemon-platform/softcpu/  soft-processor object modules (MIPS-I,
#                                 big-endian ELF: kept apart so that no host
#                                 link picks them up by a wildcard)
#   include/<dir>/                headers, at the same relative paths as in
#                                 the source tree (#include "da2vidu/da2vidu.hpp")
#   lib/pkgconfig/, lib/cmake/    a pkg-config file for each library and
#                                 host module; the CMake package
#                                 quemon_platform (cmake/Install.cmake)
#
# lib/ is CMAKE_INSTALL_LIBDIR (lib/x86_64-linux-gnu with --prefix /usr on
# Debian). Read by the top-level CMakeLists.txt before any directory.
include(GNUInstallDirs)

set(QM_INSTALL_OBJDIR ${CMAKE_INSTALL_LIBDIR}/quemon-platform)
set(QM_INSTALL_SOFTCPU_OBJDIR ${QM_INSTALL_OBJDIR}/softcpu)
set(QM_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quemon-platform)
set(QM_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(QM_PKGCONFIG_BUILD_DIR ${CMAKE_BINARY_DIR}/pkgconfig)
set(QM_COMPLETION_BUILD_DIR ${CMAKE_BINARY_DIR}/completions)
file(MAKE_DIRECTORY ${QM_PKGCONFIG_BUILD_DIR} ${QM_COMPLETION_BUILD_DIR})

# Where bash-completion looks for a command's completion: its own
# completionsdir, taken relative to its prefix so that it lands under ours
# (/usr/share/bash-completion/completions for --prefix /usr; under
# /usr/local/share it is found through XDG_DATA_DIRS).
set(qm_completion_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(qm_bc_dir bash-completion completionsdir)
  pkg_get_variable(qm_bc_prefix bash-completion prefix)
  if(qm_bc_dir AND qm_bc_prefix AND qm_bc_dir MATCHES "^${qm_bc_prefix}/(.+)$")
    set(qm_completion_dir ${CMAKE_MATCH_1})
  endif()
endif()
set(QM_INSTALL_COMPLETIONDIR ${qm_completion_dir} CACHE STRING
    "Where bash completion files are installed (relative: under the prefix)")

# install(CODE) that writes FILE into DESTINATION (relative: under the
# prefix) at install time, with the prefix, libdir, includedir and datadir
# that the installation really uses put in (cmake/InstallConfigured.cmake):
# so pkg-config files and manual pages name the real places, also for a
# `cmake --install --prefix` other than the configured one. COMPONENT as
# for install().
function(qm_install_configured file destination)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT Unspecified)
  endif()
  install(CODE "
    set(QM_CONF_FILE \"${file}\")
    set(QM_CONF_DESTINATION \"${destination}\")
    set(QM_CONF_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QM_CONF_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QM_CONF_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake\")"
    COMPONENT ${ARG_COMPONENT})
endfunction()

# qm_add_pkg_config(NAME DESCRIPTION text [CFLAGS flag...] [LIBS item...])
# The pkg-config file NAME.pc, installed into lib/pkgconfig. CFLAGS and
# LIBS may use ${includedir}, ${libdir} and ${objdir} (lib/quemon-platform).
function(qm_add_pkg_config name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "CFLAGS;LIBS" ${ARGN})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(libdir "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  string(REPLACE ";" " " cflags "${ARG_CFLAGS}")
  string(REPLACE ";" " " libs "${ARG_LIBS}")
  set(pc ${QM_PKGCONFIG_BUILD_DIR}/${name}.pc)
  file(WRITE ${pc}
    "prefix=@QM_PREFIX@\n"
    "libdir=${libdir}\n"
    "includedir=${includedir}\n"
    "objdir=\${libdir}/quemon-platform\n"
    "\n"
    "Name: ${name}\n"
    "Description: ${ARG_DESCRIPTION}\n"
    "Version: ${PROJECT_VERSION}\n"
    "Cflags: ${cflags}\n"
    "Libs: ${libs}\n")
  qm_install_configured(${pc} ${QM_INSTALL_PKGCONFIGDIR})
endfunction()

# Installs HEADERS (paths below the current source directory) into
# include/SUBDIR, SUBDIR defaulting to the current directory's path in the
# source tree.
function(qm_install_headers subdir)
  if(NOT subdir)
    file(RELATIVE_PATH subdir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARGN)
    install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir})
  endif()
endfunction()

# Records a deliverable for the CMake package configuration that
# cmake/Install.cmake writes: KIND is STATIC or OBJECT, FILE its path below
# the prefix, and the further arguments the include directories below
# include/ that a user needs besides include/ itself.
function(qm_export_deliverable name kind file)
  string(REPLACE ";" "," includes "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY QM_EXPORTED_DELIVERABLES "${name}|${kind}|${file}|${includes}")
endfunction()

# qm_add_program(NAME SOURCES src... | SCRIPT file [HELP_ARGS arg...])
# One of our programs: a compiled program from SOURCES, or a script that
# is copied, into build/bin/NAME. It is installed into bin/ with its
# manual page man/NAME.1 (a program without one gets a warning here, and
# the install test fails), and with a bash completion made from the
# options that `NAME HELP_ARGS` (default --help) prints.
function(qm_add_program name)
  cmake_parse_arguments(ARG "" "SCRIPT" "SOURCES;HELP_ARGS" ${ARGN})
  if(ARG_SCRIPT)
    set(built ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
    add_custom_command(
      OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT} ${built}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT}
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${built})
    install(PROGRAMS ${built} DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    add_executable(${name} ${ARG_SOURCES})
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(built $<TARGET_FILE:${name}>)
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_PROGRAMS ${name})

  set(page ${PROJECT_SOURCE_DIR}/man/${name}.1)
  if(EXISTS ${page})
    qm_install_configured(${page} ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man)
  else()
    message(AUTHOR_WARNING "man/${name}.1 is missing: ${name} is installed without a manual page")
  endif()

  if(NOT ARG_HELP_ARGS)
    set(ARG_HELP_ARGS --help)
  endif()
  set(completion ${QM_COMPLETION_BUILD_DIR}/${name})
  add_custom_command(
    OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -DQM_PROGRAM=${built} -DQM_NAME=${name}
            "-DQM_HELP_ARGS=${ARG_HELP_ARGS}" -DQM_OUTPUT=${completion}
            -P ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
    DEPENDS ${name} ${built} ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
    COMMENT "Bash completion for ${name} from its --help"
    VERBATIM)
  add_custom_target(${name}_completion ALL DEPENDS ${completion})
  install(FILES ${completion} DESTINATION ${QM_INSTALL_COMPLETIONDIR})
endfunction()

# qm_install_object(NAME [SOFTCPU]): installs build/obj/NAME.o, which a
# custom command of the calling directory makes, into lib/quemon-platform/
# (or its softcpu/ subdirectory for soft-processor modules).
function(qm_install_object name)
  cmake_parse_arguments(ARG "SOFTCPU" "" "" ${ARGN})
  if(ARG_SOFTCPU)
    install(FILES ${QM_OBJ_DIR}/${name}.o DESTINATION ${QM_INSTALL_SOFTCPU_OBJDIR})
  else()
    install(FILES ${QM_OBJ_DIR}/${name}.o DESTINATION ${QM_INSTALL_OBJDIR})
  endif()
endfunction()

# qm_deliver_object(TARGET NAME [HEADERS header...] [DESCRIPTION text])
# Copies the single object file of OBJECT library TARGET to
# build/obj/NAME.o, where linking programs pick it up, and installs it with
# its HEADERS, a pkg-config file NAME.pc (Cflags -I${includedir}, Libs the
# object) and a target quemon_platform::NAME of the CMake package. What the
# module expects from its linking program is not brought along: a program
# that takes ours adds its pkg-config name or target too.
function(qm_deliver_object target name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "HEADERS" ${ARGN})
  add_custom_command(
    OUTPUT ${QM_OBJ_DIR}/${name}.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:${target}> ${QM_OBJ_DIR}/${name}.o
    DEPENDS ${target} $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name}_obj ALL DEPENDS ${QM_OBJ_DIR}/${name}.o)
  qm_install_object(${name})
  qm_install_headers("" ${ARG_HEADERS})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "object module ${name}.o")
  endif()
  qm_add_pkg_config(${name} DESCRIPTION "${ARG_DESCRIPTION}"
    CFLAGS "-I\${includedir}"
    LIBS "\${objdir}/${name}.o")
  qm_export_deliverable(${name} OBJECT ${QM_INSTALL_OBJDIR}/${name}.o)
endfunction()

# qm_install_library(TARGET [HEADERS header...] [INCLUDE_DIR subdir]
#                    [DESCRIPTION text])
# Installs static library TARGET into lib/ and its HEADERS into
# include/INCLUDE_DIR (default: the directory's path in the source tree),
# with a pkg-config file TARGET.pc (Cflags -I${includedir}, and
# -I${includedir}/INCLUDE_DIR for headers included by their plain name;
# Libs -lTARGET) and a target quemon_platform::TARGET of the CMake package.
function(qm_install_library target)
  cmake_parse_arguments(ARG "" "INCLUDE_DIR;DESCRIPTION" "HEADERS" ${ARGN})
  install(TARGETS ${target} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  qm_install_headers("${ARG_INCLUDE_DIR}" ${ARG_HEADERS})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "library ${target}")
  endif()
  set(cflags "-I\${includedir}")
  if(ARG_INCLUDE_DIR)
    list(APPEND cflags "-I\${includedir}/${ARG_INCLUDE_DIR}")
  endif()
  qm_add_pkg_config(${target} DESCRIPTION "${ARG_DESCRIPTION}"
    CFLAGS ${cflags}
    LIBS "-L\${libdir}" "-l${target}")
  qm_export_deliverable(${target} STATIC
    ${CMAKE_INSTALL_LIBDIR}/${CMAKE_STATIC_LIBRARY_PREFIX}${target}${CMAKE_STATIC_LIBRARY_SUFFIX}
    ${ARG_INCLUDE_DIR})
endfunction()

# Benchmarks: programs that print figures, never tests and never installed.
# All of them are built into one place, build/bench/.
set(QM_BENCH_BIN_DIR ${CMAKE_BINARY_DIR}/bench)

# qm_add_bench(NAME SOURCES file... [LIBS item...] [DEPENDS target...])
# A benchmark, build/bench/NAME. NAME is AREA_WHAT_bench, or AREA_bench
# when the area has one: lower-case words joined by _ (softcpu_image_load_bench,
# simfeed_bench); a name of another form stops the configure. DEPENDS names
# the programs it runs; those this build does not make are left out.
function(qm_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT name MATCHES "^[a-z][a-z0-9]*(_[a-z0-9]+)*_bench$")
    message(FATAL_ERROR
      "benchmark ${name}: benchmarks are named AREA_WHAT_bench (lower-case words joined by _)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "benchmark ${name}: no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_BENCH_BIN_DIR})
  foreach(program IN LISTS ARG_DEPENDS)
    if(TARGET ${program})
      add_dependencies(${name} ${program})
    endif()
  endforeach()
endfunction()
