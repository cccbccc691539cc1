/* Image layout for the soft-processor model: code, then read-only data,
   then data and zeroed data, from 0x1000 up (the page below is left
   unmapped so a null pointer faults).  Code and read-only data form one
   read-only, executable segment; data another, writable one.  Stacks live
   at the top of the model's RAM and are not part of the image.
   softcpu_link_image links with a copy of this script in which the .text
   line places each object's code in turn behind a module mark; keep that
   line as it is (lib/softcpu-model/CMakeLists.txt looks for it). */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(__image_start)

PHDRS
{
  code PT_LOAD FLAGS(5);   /* R X */
  data PT_LOAD FLAGS(6);   /* R W */
}

SECTIONS
{
  . = 0x1000;
  __image_start = .;
  .text : { *(.text .text.*) } :code
  .rodata : { *(.rodata .rodata.*) } :code
  . = ALIGN(16);
  .data : { *(.data .data.* .sdata .sdata.*) } :data
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) } :data
  __image_end = .;

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) }
}
