# bitstep: the shift routines for the soft processor, one assembler source
# built three ways into build/obj/bitstep.o, bitstep_wsll.o and
# bitstep_wsll1.o.  Included from softcpu/CMakeLists.txt.

set(BITSTEP_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/bitstep.S)

set(BITSTEP_OBJECTS)
foreach(build IN ITEMS 1:bitstep 2:bitstep_wsll 3:bitstep_wsll1)
  string(REPLACE ":" ";" pair ${build})
  list(GET pair 0 number)
  list(GET pair 1 name)
  add_custom_command(
    OUTPUT ${QM_OBJ_DIR}/${name}.o
    COMMAND ${MIPS_AS} ${MIPS_ASFLAGS} --defsym .Lbitstep_build=${number}
            -o ${QM_OBJ_DIR}/${name}.o ${BITSTEP_SOURCE}
    DEPENDS ${BITSTEP_SOURCE}
    COMMENT "Assembling soft-processor module ${name}.o"
    VERBATIM)
  list(APPEND BITSTEP_OBJECTS ${QM_OBJ_DIR}/${name}.o)
endforeach()
add_custom_target(bitstep_obj ALL DEPENDS ${BITSTEP_OBJECTS})
foreach(name bitstep bitstep_wsll bitstep_wsll1)
  qm_install_object(${name} SOFTCPU)
endforeach()

# One image per build, each with only what it links against.
softcpu_link_image(bitstep OBJECTS ${QM_OBJ_DIR}/bitstep.o)
softcpu_link_image(bitstep_wsll OBJECTS ${QM_OBJ_DIR}/bitstep_wsll.o ${QM_OBJ_DIR}/bitstep.o)
softcpu_link_image(bitstep_wsll1 OBJECTS ${QM_OBJ_DIR}/bitstep_wsll1.o ${QM_OBJ_DIR}/bitstep.o)

# Static checks of the three objects with the MIPS binutils.
string(REPLACE ";" " " mips_asflags_text "${MIPS_ASFLAGS}")
qm_add_gtest(bitstep_object_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bitstep_object_test.cpp
  LABELS softcpu bitstep)
target_compile_definitions(bitstep_object_test PRIVATE
  BITSTEP_OBJ_DIR="${QM_OBJ_DIR}"
  BITSTEP_SOURCE="${BITSTEP_SOURCE}"
  MIPS_AS="${MIPS_AS}"
  MIPS_ASFLAGS="${mips_asflags_text}"
  MIPS_OBJDUMP="${MIPS_OBJDUMP}"
  MIPS_READELF="${MIPS_READELF}"
  MIPS_NM="${MIPS_NM}")
add_dependencies(bitstep_object_test bitstep_obj)

# The routines running on the soft-processor model.
qm_add_gtest(bitstep_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bitstep_test.cpp
  LIBS softcpu_model
  LABELS softcpu bitstep)
target_compile_definitions(bitstep_test PRIVATE
  BITSTEP_IMAGE="${softcpu_image_bitstep}"
  BITSTEP_WSLL_IMAGE="${softcpu_image_bitstep_wsll}"
  BITSTEP_WSLL1_IMAGE="${softcpu_image_bitstep_wsll1}")
add_dependencies(bitstep_test softcpu_image_bitstep softcpu_image_bitstep_wsll
                 softcpu_image_bitstep_wsll1)
