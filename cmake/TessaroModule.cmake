# tessaro_module(NAME DEPS...) builds src/NAME/*.cpp into the static library
# tessaro_NAME. Sources are globbed so a new file needs no list edit.
function(tessaro_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tessaro_${name} STATIC ${srcs})
  target_include_directories(tessaro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaro_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# tessaro_test(NAME DEPS...) builds tests/NAME/*.cpp into one GoogleTest binary.
function(tessaro_test name)
  cmake_parse_arguments(T "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${T_PROPERTIES} ENVIRONMENT "TESSARO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
