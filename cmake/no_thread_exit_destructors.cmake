# Fails when the Windows executable EXE registers destructors to run at a
# thread's end (it links __cxa_thread_atexit, which every thread_local with a
# destructor brings in).
#
# Under this toolchain a thread's emulated thread-local storage is freed
# before those destructors run, so a namespace-scope thread_local std::vector,
# std::string or the like frees whatever pointer lies in the freed block when
# its thread ends: heap corruption that shows up later and far away. Keep
# per-thread state trivially destructible, or keep it out of thread_local.
#
#   cmake -DNM=<nm> -DEXE=<program.exe> -P no_thread_exit_destructors.cmake
execute_process(COMMAND ${NM} ${EXE} OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error
                RESULT_VARIABLE nm_status)
if(NOT nm_status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "cannot read the symbols of ${EXE}: ${nm_error}")
endif()
if(symbols MATCHES "[ \t]T __cxa_thread_atexit\n")
  message(FATAL_ERROR
    "${EXE} has a thread_local with a destructor (it links __cxa_thread_atexit); "
    "its thread would free memory already freed when it ends")
endif()
