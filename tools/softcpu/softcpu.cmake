# The soft-processor model and the linking of images it runs.
#
# Included from tools/softcpu/CMakeLists.txt and from any .cmake file that
# links images or tests on the model (softcpu/ is read before tools/, so
# include this file there rather than relying on tools/softcpu):
#
#   include(${PROJECT_SOURCE_DIR}/tools/softcpu/softcpu.cmake)
#
# gives the static library `softcpu_model` (header tools/softcpu/softcpu.hpp)
# and the function softcpu_link_image below.  Needs MIPS_LD, which
# softcpu/CMakeLists.txt finds.
include_guard(GLOBAL)

set(SOFTCPU_IMAGE_DIR ${CMAKE_BINARY_DIR}/softcpu-images CACHE INTERNAL "")
set(SOFTCPU_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/tools/softcpu/softcpu.ld CACHE INTERNAL "")
file(MAKE_DIRECTORY ${SOFTCPU_IMAGE_DIR})

add_library(softcpu_model STATIC
  ${PROJECT_SOURCE_DIR}/tools/softcpu/elf_image.cpp
  ${PROJECT_SOURCE_DIR}/tools/softcpu/machine.cpp)
target_include_directories(softcpu_model PUBLIC ${PROJECT_SOURCE_DIR})

# softcpu_link_image(NAME OBJECTS obj... [DEPENDS target...])
# Links the soft-processor objects OBJECTS (paths) with our linker script
# into ${SOFTCPU_IMAGE_DIR}/NAME.elf.  Defines the target
# softcpu_image_NAME that builds it and sets the variable
# softcpu_image_NAME to its path in the caller's scope.  DEPENDS names the
# targets that produce the objects when they come from another directory.
function(softcpu_link_image name)
  cmake_parse_arguments(ARG "" "" "OBJECTS;DEPENDS" ${ARGN})
  if(NOT ARG_OBJECTS)
    message(FATAL_ERROR "softcpu_link_image(${name}): no OBJECTS")
  endif()
  set(out ${SOFTCPU_IMAGE_DIR}/${name}.elf)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${MIPS_LD} -EB --fatal-warnings -T ${SOFTCPU_LINKER_SCRIPT} -o ${out} ${ARG_OBJECTS}
    DEPENDS ${ARG_OBJECTS} ${ARG_DEPENDS} ${SOFTCPU_LINKER_SCRIPT}
    COMMENT "Linking soft-processor image ${name}.elf"
    VERBATIM)
  add_custom_target(softcpu_image_${name} ALL DEPENDS ${out})
  set(softcpu_image_${name} ${out} PARENT_SCOPE)
endfunction()
