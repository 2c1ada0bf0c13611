# Every module is one static library in a folder of its own:
#   <folder>/include/<prefix>/*.hpp  the public headers, for the modules above it
#   <folder>/src/**                  sources and private headers
# A module sees only the public headers of the modules it links, so including
# a module it does not depend on fails to compile.
#
# tessaro_module(NAME [DEPS ...] [PRIVATE_DEPS ...])
function(tessaro_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/src/*.cpp ${M_DIR}/src/*.c)
  if(srcs)
    add_library(tessaro_${name} STATIC ${srcs})
    target_include_directories(tessaro_${name} PUBLIC ${M_DIR}/include PRIVATE ${M_DIR}/src)
    target_link_libraries(tessaro_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(tessaro_${name} INTERFACE)
    target_include_directories(tessaro_${name} INTERFACE ${M_DIR}/include)
    target_link_libraries(tessaro_${name} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL PROPERTY TESSARO_PRIVATE_DIR_${name} ${M_DIR}/src)
endfunction()

# tessaro_test(DIR MODULE module [NAME name] [DEPS ...] [PROPERTIES ...])
# builds tests/DIR/*.cpp into one GoogleTest binary that links the module
# under test (whose private headers it may include) and the given fakes.
function(tessaro_test dir)
  cmake_parse_arguments(T "" "MODULE;NAME" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT T_NAME)
    set(T_NAME ${T_MODULE})
  endif()
  set(target test_${T_NAME})
  add_executable(${target} ${srcs})
  get_property(private_dir GLOBAL PROPERTY TESSARO_PRIVATE_DIR_${T_MODULE})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
                                               ${private_dir})
  target_link_libraries(${target} PRIVATE tessaro_${T_MODULE} ${T_DEPS} GTest::gtest GTest::gtest_main)
  # Test code is compiled for speed of building: the modules under test keep
  # the build's optimisation, and the headers every test includes are
  # precompiled once for all of them.
  target_compile_options(${target} PRIVATE -O1)
  target_precompile_headers(${target} REUSE_FROM tessaro_test_pch)
  if(TESSARO_SANITIZE OR TESSARO_TSAN)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${T_PROPERTIES} ENVIRONMENT "TESSARO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
