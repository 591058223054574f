/*
 * voltbench memory layout: STM32F103 high density, 512 KiB flash, 64 KiB RAM.
 *
 * RAM use is fixed: a 40-byte data area at the start of RAM holds every
 * variable (initialised and zeroed alike, all copied from flash at reset),
 * and the 1024-byte stack follows it. There is no heap. The link fails if
 * any of that stops being true.
 */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  DATA  (rw)  : ORIGIN = 0x20000000, LENGTH = 40
  STACK (rw)  : ORIGIN = 0x20000028, LENGTH = 1024
}

__data_area_size = 40;
__stack_size = 1024;

SECTIONS
{
  /* The vector table must sit at the flash base: the core fetches the
     initial stack pointer and reset vector from there. */
  .isr_vector ORIGIN(FLASH) :
  {
    __Vectors_Start = .;
    KEEP(*(.isr_vector))
    __Vectors_End = .;
  } > FLASH
  __Vectors_Size = __Vectors_End - __Vectors_Start;

  .text :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata :
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  /* Nothing may run before main except the start-up itself. */
  .preinit_array : { KEEP(*(.preinit_array*)) } > FLASH
  .init_array : { KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array*)) } > FLASH
  .fini_array : { KEEP(*(SORT(.fini_array.*))) KEEP(*(.fini_array*)) } > FLASH
  .ctors : { KEEP(*(.ctors*)) } > FLASH
  .dtors : { KEEP(*(.dtors*)) } > FLASH

  /* Thread-local storage would need its own run-time set-up. */
  .tdata : { *(.tdata .tdata.* .gnu.linkonce.td.*) } > FLASH
  .tbss : { *(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon) } > FLASH

  /* The data area: zero-initialised variables are stored with their zeros
     so the whole area is one 40-byte image, copied a word at a time. */
  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    __data_used_end = .;
    . = MAX(., __data_start + __data_area_size);
    __data_end = .;
  } > DATA AT > FLASH
  __data_load = LOADADDR(.data);

  .stack (NOLOAD) : ALIGN(8)
  {
    __stack_bottom = .;
    . += __stack_size;
    __stack_top = .;
  } > STACK
  __initial_sp = __stack_top;

  /* Debug and attribute sections keep their usual places. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}

ASSERT(__data_used_end - __data_start <= __data_area_size,
       "voltbench: the variables outgrow the 40-byte data area")
ASSERT(__data_end - __data_start == __data_area_size,
       "voltbench: the data area must be exactly 40 bytes")
ASSERT(__data_start == ORIGIN(DATA), "voltbench: the data area must start RAM")
ASSERT(__stack_bottom == __data_end, "voltbench: the stack must follow the data area")
ASSERT(__initial_sp == 0x20000428, "voltbench: initial stack pointer must be 0x20000428")
ASSERT(__Vectors_Size == 0x130, "voltbench: the vector table must be 76 words")
ASSERT(SIZEOF(.preinit_array) == 0 && SIZEOF(.init_array) == 0 && SIZEOF(.ctors) == 0,
       "voltbench: static constructors are not allowed (.init_array must stay empty)")
ASSERT(SIZEOF(.tdata) == 0 && SIZEOF(.tbss) == 0,
       "voltbench: thread-local storage is not supported")
ASSERT(!DEFINED(malloc) && !DEFINED(calloc) && !DEFINED(realloc) && !DEFINED(free),
       "voltbench: a heap allocator (malloc/free) was linked in; there is no heap")
ASSERT(!DEFINED(_sbrk) && !DEFINED(sbrk) && !DEFINED(__heap_start) && !DEFINED(__heap_end),
       "voltbench: sbrk/heap symbols were linked in; there is no heap")
