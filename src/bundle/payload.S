/* Embeds the two compressed payload files, and the SHA-256 of each file's
   uncompressed content, into the executable's read-only data. VQ_PAYLOAD_*
   are the files' paths, given by the build. GNU as handles .incbin for both
   ELF and PE objects. */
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
  .global vq_payload_core_sum
  .global vq_payload_geoip_sum
vq_payload_core_sum:
  .incbin VQ_PAYLOAD_CORE_SUM
vq_payload_geoip_sum:
  .incbin VQ_PAYLOAD_GEOIP_SUM
#if !defined(_WIN32)
  .section .note.GNU-stack,"",@progbits
#endif
