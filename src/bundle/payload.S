/* Embeds the two compressed payload files into the executable's read-only
   data. VQ_PAYLOAD_CORE and VQ_PAYLOAD_GEOIP are the files' paths, given by
   the build. GNU as handles .incbin for both ELF and PE objects. */
#if defined(_WIN32)
  .section .rdata,"dr"
#else
  .section .rodata
#endif
  .balign 16
  .global vq_payload_core_start
  .global vq_payload_core_end
vq_payload_core_start:
  .incbin VQ_PAYLOAD_CORE
vq_payload_core_end:
  .balign 16
  .global vq_payload_geoip_start
  .global vq_payload_geoip_end
vq_payload_geoip_start:
  .incbin VQ_PAYLOAD_GEOIP
vq_payload_geoip_end:
#if !defined(_WIN32)
  .section .note.GNU-stack,"",@progbits
#endif
