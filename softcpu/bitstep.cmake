# bitstep: the shift routines for the soft processor, one assembler source
# built three ways.  Included from softcpu/CMakeLists.txt.

# The model of the soft processor and image linking (softcpu_model,
# softcpu_link_image); softcpu/ is read before tools/, so pull it in here.
include(${PROJECT_SOURCE_DIR}/tools/softcpu/softcpu.cmake)
