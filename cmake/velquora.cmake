# Build helpers shared by every module.
#
# vq_module(<name> [DEPS targets...] [POSIX_LIBS libs...] [WIN_LIBS libs...]
#           [TEST_DEPS targets...] [NO_WIN] [WIN_TESTS]
#           [PART <part> PART_SOURCES files... [PART_DEPS targets...]]
#           [EXE <target> [EXE_WIN_LIBS libs...] [EXE_DEFINE <macro>]])
#   Builds library velquora_<name> from the .cpp files beside the calling
#   CMakeLists.txt. Files ending in _posix.cpp build only on POSIX, _win.cpp
#   only on Windows; *_test.cpp files form the executable <name>_test.
#   NO_WIN leaves the module out of the Windows build.
#   PART builds the listed files as their own library velquora_<name>_<part>
#   (which the module's library links), for code that other targets need
#   without the rest of the module: the fuzz targets take the decoders
#   without the HTTP client this way.
#   WIN_SKIP_TESTS names test files that the Windows run cannot build yet
#   (they need the POSIX-only local HTTP server or the libcurl backend); each
#   is replaced there by one test that reports itself skipped with
#   WIN_SKIP_REASON, so the gap shows in every run instead of going unseen.
#   EXE makes main.cpp the executable <target> over the library. With
#   EXE_DEFINE the POSIX tests get <macro> set to the executable's path and
#   are built after it.
#   On Windows only test files named *_win_test.cpp are built, unless the
#   module says WIN_TESTS: portable code is tested once, on Linux, and the
#   Windows run covers the operating-system backends (and the modules that
#   list WIN_TESTS).
#
# vq_test(<name> SOURCES ... DEPS ...) adds one more test executable.

# Release builds of the Linux program are optimised across files: the
# compiler then keeps one copy of each inline function and drops what no
# caller reaches, which takes the client's code from 3.4 to 2.2 MB (all of it
# mapped by a running client) at the same speed or better. The Windows build
# stays without: its tests run a debug build, so a fault of the cross
# toolchain's link-time optimiser would go unseen.
if(NOT WIN32 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT vq_ipo OUTPUT vq_ipo_why LANGUAGES C CXX)
  if(vq_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  else()
    message(STATUS "link-time optimisation unavailable: ${vq_ipo_why}")
  endif()
endif()

# Files named *_linux.cpp are POSIX backends too (GTK, AppIndicator) that
# only make sense on Linux.
if(WIN32)
  set(VQ_PLATFORM_SKIP "_(posix|linux)")
else()
  set(VQ_PLATFORM_SKIP "_win")
endif()

# Header-only libraries from Debian's /usr/include. The cross build cannot put
# /usr/include itself on its path (glibc headers), so it gets a folder of links.
set(VQ_XINCLUDE ${CMAKE_BINARY_DIR}/xinclude)
file(MAKE_DIRECTORY ${VQ_XINCLUDE})
foreach(h fmt nlohmann boost)
  if(NOT EXISTS ${VQ_XINCLUDE}/${h})
    file(CREATE_LINK /usr/include/${h} ${VQ_XINCLUDE}/${h} SYMBOLIC)
  endif()
endforeach()

# The Windows executables carry resources (vq_windows_resources below).
if(WIN32)
  enable_language(RC)
endif()

add_library(vq_headers INTERFACE)
if(WIN32)
  target_include_directories(vq_headers SYSTEM INTERFACE ${VQ_XINCLUDE})
  target_compile_definitions(vq_headers INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00)
endif()
target_compile_definitions(vq_headers INTERFACE BOOST_REGEX_STANDALONE)

# {fmt}'s compiled part, once for every target (src/base/fmt/library.cpp says
# why it is not used header-only).
add_library(vq_fmt STATIC ${PROJECT_SOURCE_DIR}/src/base/fmt/library.cpp)
if(WIN32)
  target_include_directories(vq_fmt SYSTEM PRIVATE ${VQ_XINCLUDE})
endif()
target_link_libraries(vq_headers INTERFACE vq_fmt)

find_package(Threads REQUIRED)
set(VQ_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(VQ_TESTS)
  if(WIN32)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
endif()

function(vq_filter_sources out)
  set(result)
  foreach(f IN LISTS ARGN)
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "${VQ_PLATFORM_SKIP}$" OR stem MATCHES "${VQ_PLATFORM_SKIP}_test$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vq_register_test target)
  if(WIN32)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 300 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

function(vq_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VQ_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vq_testsupport GTest::gmock_main)
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  vq_register_test(${name})
endfunction()

# Replaces the named test files in <list_var> by one generated test per file
# that calls GTEST_SKIP with the reason.
function(vq_win_skipped_tests name reason list_var)
  set(srcs ${${list_var}})
  set(body "// Generated: test files not built for Windows yet.\n#include <gtest/gtest.h>\n")
  foreach(f IN LISTS ARGN)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    get_filename_component(stem ${f} NAME_WE)
    string(APPEND body "TEST(NotBuiltForWindows, ${stem}) { GTEST_SKIP() << \"${f}: ${reason}\"; }\n")
  endforeach()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_win_skipped_test.cpp)
  file(CONFIGURE OUTPUT ${gen} CONTENT "${body}")
  list(APPEND srcs ${gen})
  set(${list_var} ${srcs} PARENT_SCOPE)
endfunction()

function(vq_module name)
  cmake_parse_arguments(A "NO_WIN;WIN_TESTS" "PART;EXE;EXE_DEFINE;WIN_SKIP_REASON"
    "DEPS;POSIX_LIBS;WIN_LIBS;TEST_DEPS;TEST_POSIX_LIBS;TEST_WIN_LIBS;PART_SOURCES;PART_DEPS;EXE_WIN_LIBS;WIN_SKIP_TESTS"
    ${ARGN})
  if(WIN32 AND A_NO_WIN)
    return()
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  set(lib_srcs)
  set(test_srcs)
  set(part_srcs)
  foreach(f IN LISTS A_PART_SOURCES)
    list(APPEND part_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  vq_filter_sources(part_srcs ${part_srcs})
  set(exe_src)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(A_EXE AND f STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
      set(exe_src ${f})
    elseif(NOT f IN_LIST part_srcs)
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  vq_filter_sources(lib_srcs ${lib_srcs})
  vq_filter_sources(test_srcs ${test_srcs})
  if(WIN32 AND NOT A_WIN_TESTS)
    list(FILTER test_srcs INCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(WIN32 AND A_WIN_TESTS AND A_WIN_SKIP_TESTS)
    vq_win_skipped_tests(${name} "${A_WIN_SKIP_REASON}" test_srcs ${A_WIN_SKIP_TESTS})
  endif()

  set(target velquora_${name})
  if(A_PART)
    set(part velquora_${name}_${A_PART})
    add_library(${part} STATIC ${part_srcs})
    target_include_directories(${part} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${part} PRIVATE ${VQ_WARNINGS})
    target_link_libraries(${part} PUBLIC vq_headers ${A_PART_DEPS})
    list(APPEND A_DEPS ${part})
  endif()
  if(lib_srcs)
    add_library(${target} STATIC ${lib_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${VQ_WARNINGS})
    set(vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    set(vis INTERFACE)
  endif()
  target_link_libraries(${target} ${vis} vq_headers ${A_DEPS})
  if(WIN32)
    target_link_libraries(${target} ${vis} ${A_WIN_LIBS})
  else()
    target_link_libraries(${target} ${vis} ${A_POSIX_LIBS})
  endif()

  if(A_EXE)
    add_executable(${A_EXE} ${exe_src})
    target_compile_options(${A_EXE} PRIVATE ${VQ_WARNINGS})
    target_link_libraries(${A_EXE} PRIVATE ${target})
    if(WIN32)
      target_link_libraries(${A_EXE} PRIVATE ${A_EXE_WIN_LIBS})
    endif()
  endif()

  if(VQ_TESTS AND test_srcs)
    set(extra ${A_TEST_POSIX_LIBS})
    if(WIN32)
      set(extra ${A_TEST_WIN_LIBS})
    endif()
    vq_test(${name}_test SOURCES ${test_srcs} DEPS ${target} ${A_TEST_DEPS} ${extra})
    if(A_EXE AND A_EXE_DEFINE AND NOT WIN32)
      add_dependencies(${name}_test ${A_EXE})
      target_compile_definitions(${name}_test PRIVATE ${A_EXE_DEFINE}="$<TARGET_FILE:${A_EXE}>")
    endif()
  endif()
endfunction()

# vq_windows_resources(<target>)
#   Windows only: adds the executable's resources (res/): icon group 1, the
#   application manifest and a version resource built from VQ_VERSION. Does
#   nothing elsewhere.
function(vq_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  set(version "${VQ_VERSION}")
  if(version STREQUAL "")
    set(version "${PROJECT_VERSION}")
  endif()
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts n)
  while(n LESS 4)
    list(APPEND parts 0)
    math(EXPR n "${n} + 1")
  endwhile()
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," VQ_RC_VERSION_COMMAS)
  list(JOIN parts "." VQ_RC_VERSION_DOTTED)
  set(VQ_RES_DIR ${PROJECT_SOURCE_DIR}/res)
  set(out ${CMAKE_BINARY_DIR}/res)
  set(VQ_RC_MANIFEST ${out}/velquora.manifest)
  configure_file(${VQ_RES_DIR}/velquora.manifest ${VQ_RC_MANIFEST} @ONLY)
  configure_file(${VQ_RES_DIR}/velquora.rc.in ${out}/velquora.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/velquora.rc)
  set_property(SOURCE ${out}/velquora.rc APPEND PROPERTY OBJECT_DEPENDS
    ${VQ_RES_DIR}/velquora.ico ${VQ_RC_MANIFEST})
endfunction()
