# Build helpers shared by every module.
#
# vq_module(<name> [DEPS targets...] [POSIX_LIBS libs...] [WIN_LIBS libs...]
#           [TEST_DEPS targets...] [NO_WIN])
#   Builds library velquora_<name> from the .cpp files beside the calling
#   CMakeLists.txt. Files ending in _posix.cpp build only on POSIX, _win.cpp
#   only on Windows; *_test.cpp files form the executable <name>_test.
#   NO_WIN leaves the module out of the Windows build.
#   On Windows only test files named *_win_test.cpp are built, unless the
#   module says WIN_TESTS: portable code is tested once, on Linux, and the
#   Windows run covers the operating-system backends (and the modules that
#   list WIN_TESTS).
#
# vq_test(<name> SOURCES ... DEPS ...) adds one more test executable.

if(WIN32)
  set(VQ_PLATFORM_SKIP "_posix")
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

add_library(vq_headers INTERFACE)
if(WIN32)
  target_include_directories(vq_headers SYSTEM INTERFACE ${VQ_XINCLUDE})
  target_compile_definitions(vq_headers INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00)
endif()
target_compile_definitions(vq_headers INTERFACE FMT_HEADER_ONLY BOOST_REGEX_STANDALONE)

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

function(vq_module name)
  cmake_parse_arguments(A "NO_WIN;WIN_TESTS" "" "DEPS;POSIX_LIBS;WIN_LIBS;TEST_DEPS;TEST_POSIX_LIBS;TEST_WIN_LIBS" ${ARGN})
  if(WIN32 AND A_NO_WIN)
    return()
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  set(lib_srcs)
  set(test_srcs)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  vq_filter_sources(lib_srcs ${lib_srcs})
  vq_filter_sources(test_srcs ${test_srcs})
  if(WIN32 AND NOT A_WIN_TESTS)
    list(FILTER test_srcs INCLUDE REGEX "_win_test\\.cpp$")
  endif()

  set(target velquora_${name})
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

  if(VQ_TESTS AND test_srcs)
    set(extra ${A_TEST_POSIX_LIBS})
    if(WIN32)
      set(extra ${A_TEST_WIN_LIBS})
    endif()
    vq_test(${name}_test SOURCES ${test_srcs} DEPS ${target} ${A_TEST_DEPS} ${extra})
  endif()
endfunction()
