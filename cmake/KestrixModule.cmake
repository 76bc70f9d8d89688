# Compile options shared by every target of our own.
add_library(kestrix_options INTERFACE)
target_compile_options(kestrix_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
if(KESTRIX_WARNINGS_AS_ERRORS)
  target_compile_options(kestrix_options INTERFACE -Werror)
endif()
target_include_directories(kestrix_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrix_options INTERFACE Threads::Threads)

if(KESTRIX_SANITIZE STREQUAL "thread")
  target_compile_options(kestrix_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestrix_options INTERFACE -fsanitize=thread)
elseif(KESTRIX_SANITIZE)
  string(REPLACE ";" "," _san "${KESTRIX_SANITIZE}")
  target_compile_options(kestrix_options INTERFACE -fsanitize=${_san}
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kestrix_options INTERFACE -fsanitize=${_san})
endif()

# kestrix_module(<name> DIRS <dir>... [DEPS ...]): a static library made of every .cpp in
# the given directories (not recursive), so adding a file needs no edit here.
function(kestrix_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(_srcs)
  foreach(_d IN LISTS M_DIRS)
    file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp)
    list(APPEND _srcs ${_s})
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC kestrix_options ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE kestrix_options ${M_DEPS})
  endif()
endfunction()

# kestrix_test(<name> <dir> [LABELS ...] [DEPS ...]): one GoogleTest executable made of
# every .cpp in <dir>, each test registered with CTest.
function(kestrix_test name dir)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KESTRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRIX_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT 300)
  # Labels with several values cannot pass through gtest_discover_tests' PROPERTIES (the list
  # is split into separate arguments), so they are applied when CTest loads the test list.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()
