# Build-wide settings and the small helpers every directory uses.

# Where a user and a script find the deliverables.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(QM_OBJ_DIR ${CMAKE_BINARY_DIR}/obj)
set(QM_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
file(MAKE_DIRECTORY ${QM_OBJ_DIR})

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra>"
  "$<$<AND:$<BOOL:${QM_WERROR}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>")

if(QM_SANITIZE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every subdirectory of DIR that has a CMakeLists.txt, so tools, tests
# and benchmarks can be added without touching a shared list. The build
# configures again when such a file appears or goes.
function(qm_add_subdirectories dir)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list IN LISTS lists)
    get_filename_component(child ${list} DIRECTORY)
    add_subdirectory(${child})
  endforeach()
endfunction()

# qm_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# A GoogleTest executable whose cases CTest discovers when the tests run.
function(qm_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  # gtest_discover_tests flattens list-valued PROPERTIES (two variables, two
  # labels) into separate words, so the properties are set by a script that
  # CTest reads after the discovered list of cases.
  set(env "QM_BUILD_DIR=${CMAKE_BINARY_DIR};QM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${script}
    "foreach(case IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${case}\" PROPERTIES ENVIRONMENT \"${env}\" LABELS \"${ARG_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# qm_add_fuzz_test(NAME SOURCES src... [LIBS lib...] [SECONDS n]
#                  [SEEDS dir...] [ARGS arg...])
# A libFuzzer target, built from the code under test's own sources so they
# carry the coverage instrumentation, and a CTest test (label fuzz) that runs
# it for SECONDS (default 60) from a corpus in the build tree and the seed
# directories. Only for QM_FUZZ builds, which use clang.
function(qm_add_fuzz_test name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS;SEEDS;ARGS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} ${ARG_ARGS}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-
            -print_final_stats=1 ${corpus} ${ARG_SEEDS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# qm_add_c_link_test(DELIVERABLE TEST_NAME LABEL): links build/obj/DELIVERABLE.o
# into the C program c_link_test.c of the current directory and runs it as
# TEST_NAME, showing that a C program includes the module's header and
# links the delivered object as they are.
function(qm_add_c_link_test deliverable test_name label)
  set(object ${QM_OBJ_DIR}/${deliverable}.o)
  set(target ${deliverable}_c_link_test)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_executable(${target} c_link_test.c ${object})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR})
  add_dependencies(${target} ${deliverable}_obj)
  if(QM_SANITIZE)
    # Instrumented C++ code refers to the C++ runtime's type information.
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  add_test(NAME ${test_name} COMMAND ${target})
  set_tests_properties(${test_name} PROPERTIES LABELS ${label})
endfunction()
