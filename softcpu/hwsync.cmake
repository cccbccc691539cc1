# hwsync: the thread, lock and back-off primitives of the soft processor,
# assembled from hand-written MIPS-I source into build/obj/hwsync.o.
# Included from softcpu/CMakeLists.txt, which finds the MIPS binutils.

set(HWSYNC_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/hwsync.S)
set(HWSYNC_OBJECT ${QM_OBJ_DIR}/hwsync.o)

# Straight to the MIPS assembler: the source needs no preprocessing.
add_custom_command(
  OUTPUT ${HWSYNC_OBJECT}
  COMMAND ${MIPS_AS} ${MIPS_ASFLAGS} -o ${HWSYNC_OBJECT} ${HWSYNC_SOURCE}
  DEPENDS ${HWSYNC_SOURCE}
  COMMENT "Assembling soft-processor module hwsync.o"
  VERBATIM)
add_custom_target(hwsync_obj ALL DEPENDS ${HWSYNC_OBJECT})
qm_install_object(hwsync SOFTCPU)

# Static checks of the object with the MIPS binutils.
qm_add_gtest(hwsync_object_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hwsync_object_test.cpp
  LABELS softcpu hwsync)
target_compile_definitions(hwsync_object_test PRIVATE
  HWSYNC_OBJECT="${HWSYNC_OBJECT}"
  MIPS_OBJDUMP="${MIPS_OBJDUMP}"
  MIPS_READELF="${MIPS_READELF}"
  MIPS_NM="${MIPS_NM}")
add_dependencies(hwsync_object_test hwsync_obj)

# Behaviour on the soft-processor model: hwsync.o linked alone into an image.
softcpu_link_image(hwsync OBJECTS ${HWSYNC_OBJECT} DEPENDS hwsync_obj)
qm_add_gtest(hwsync_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hwsync_test.cpp
  LIBS softcpu_model
  LABELS softcpu hwsync)
target_compile_definitions(hwsync_test PRIVATE HWSYNC_IMAGE="${softcpu_image_hwsync}")
add_dependencies(hwsync_test softcpu_image_hwsync)
