# Helpers that give every deliverable the same shape.

include(${CMAKE_CURRENT_LIST_DIR}/KelpVersion.cmake)

# kelp_library(<name> SOURCES ... [LINK ...] [INCLUDE ...] [VERSION a.b.c.d])
# A shared library lib<name>.so in <build>/bin, with hidden visibility and
# its version resource and DllGetVersion (KelpVersion.cmake).
function(kelp_library name)
  cmake_parse_arguments(ARG "" "VERSION" "SOURCES;LINK;INCLUDE" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  endif()
  target_compile_definitions(${name} PRIVATE KELP_MODULE="${name}")
  if(ARG_VERSION)
    kelp_module_version(${name} VERSION ${ARG_VERSION})
  else()
    kelp_module_version(${name})
  endif()
endfunction()

# kelp_program(<name> SOURCES ... [LINK ...])
function(kelp_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_compile_definitions(${name} PRIVATE KELP_MODULE="${name}")
endfunction()

# kelp_test(<name> SOURCES ... [LINK ...] [LABELS ...] [INCLUDE ...]
#           [TIMEOUT <seconds>])
# A GoogleTest program whose cases are registered with CTest one by one,
# each with a time limit of 300 s unless TIMEOUT gives more. CTest starts
# the cases of a program given more before the others, so that they do not
# end a parallel run alone.
# A test source holding the line "// ctest-label: concurrency" is labelled
# "concurrency"; the ThreadSanitizer build registers only those, and the
# target kelp_concurrency_tests builds just them and what they need.
# Helper programs a source (or a header it includes, found beside it or
# below the calling CMakeLists' folder) starts through
# kelptest::program("<name>") are built with the test (kelp_finish_tests).
function(kelp_test name)
  if(NOT KELP_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINK;LABELS;INCLUDE" ${ARGN})
  set(labels ${ARG_LABELS})
  set(timeout 300)
  set(cost 0)
  if(ARG_TIMEOUT AND ARG_TIMEOUT GREATER 300)
    set(timeout ${ARG_TIMEOUT})
    set(cost ${ARG_TIMEOUT})
  endif()
  set(programs "")
  foreach(src ${ARG_SOURCES})
    file(STRINGS ${src} marks REGEX "^// ctest-label: concurrency")
    if(marks)
      list(APPEND labels concurrency)
    endif()
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(dir ${src} DIRECTORY)
    set(scanned ${src})
    file(STRINGS ${src} includes REGEX "^#include \"[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(EXISTS ${dir}/${header})
        list(APPEND scanned ${dir}/${header})
      elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        list(APPEND scanned ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      endif()
    endforeach()
    foreach(file ${scanned})
      file(STRINGS ${file} calls REGEX "program\\(\"[A-Za-z0-9_]+\"\\)")
      foreach(line ${calls})
        string(REGEX MATCHALL "program\\(\"[A-Za-z0-9_]+\"\\)" found "${line}")
        foreach(call ${found})
          string(REGEX REPLACE "program\\(\"([A-Za-z0-9_]+)\"\\)" "\\1" program "${call}")
          list(APPEND programs ${program})
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  list(REMOVE_DUPLICATES programs)
  if(KELP_TSAN AND NOT "concurrency" IN_LIST labels)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  if(ARG_INCLUDE)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDE})
  endif()
  target_compile_definitions(${name} PRIVATE KELP_MODULE="${name}")
  if(KELP_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${KELP_TEST_COMPILE_OPTIONS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KELP_TEST_TARGETS ${name})
  set_property(GLOBAL PROPERTY KELP_TEST_PROGRAMS_${name} ${programs})
  # An empty property value would be dropped and shift the pairs: give
  # every test at least the label "unit".
  if(NOT labels)
    set(labels unit)
  endif()
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY KELP_CONCURRENCY_TESTS ${name})
  endif()
  # The folder of the test's first source, for fixtures beside it
  # (kelptest::sourceDir()). It reaches the test through its environment,
  # not a compile definition: an absolute path on the command line would
  # keep ccache from sharing the object between clones.
  # The discovery splits list-valued properties: one variable per property.
  list(GET ARG_SOURCES 0 first)
  get_filename_component(source_dir ${first} ABSOLUTE)
  get_filename_component(source_dir ${source_dir} DIRECTORY)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost}
               ENVIRONMENT "KELP_TEST_BIN=${CMAKE_BINARY_DIR}/bin"
               ENVIRONMENT_MODIFICATION "KELP_TEST_SOURCE_DIR=set:${source_dir}")
endfunction()

# kelp_folder_tests(<prefix> DIRS <dir>... LINK <lib>... [PROGRAM_LINK <lib>...]
#                   [INCLUDE <dir>...] [LONG <stem>... TIMEOUT <seconds>])
# The tests of folders (given from the calling CMakeLists' folder): each
# <dir>/*_test.cpp is the test program <prefix>_<stem> (kelp_test, linking
# LINK, with INCLUDE on its include path), each <dir>/programs/*.cpp a helper
# program <stem> the tests start (linking PROGRAM_LINK, by default LINK and
# testsupport). The stems named in LONG get the larger TIMEOUT.
function(kelp_folder_tests prefix)
  if(NOT KELP_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "DIRS;LINK;PROGRAM_LINK;INCLUDE;LONG" ${ARGN})
  if(NOT ARG_PROGRAM_LINK)
    set(ARG_PROGRAM_LINK ${ARG_LINK} testsupport)
  endif()
  foreach(dir ${ARG_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(src ${tests})
      get_filename_component(stem ${src} NAME_WE)
      set(timeout "")
      if(stem IN_LIST ARG_LONG)
        set(timeout TIMEOUT ${ARG_TIMEOUT})
      endif()
      kelp_test(${prefix}_${stem} SOURCES ${src} LINK ${ARG_LINK} INCLUDE ${ARG_INCLUDE} ${timeout})
    endforeach()
    file(GLOB programs CONFIGURE_DEPENDS ${dir}/programs/*.cpp)
    foreach(src ${programs})
      get_filename_component(stem ${src} NAME_WE)
      kelp_program(${stem} SOURCES ${src} LINK ${ARG_PROGRAM_LINK})
    endforeach()
  endforeach()
endfunction()

# Called once after every folder is added: each test depends on the helper
# programs it starts, and kelp_concurrency_tests on every concurrency test.
function(kelp_finish_tests)
  if(NOT KELP_TESTS)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY KELP_TEST_TARGETS)
  foreach(test ${tests})
    get_property(programs GLOBAL PROPERTY KELP_TEST_PROGRAMS_${test})
    foreach(program ${programs})
      if(TARGET ${program})
        add_dependencies(${test} ${program})
      endif()
    endforeach()
  endforeach()
  get_property(concurrency GLOBAL PROPERTY KELP_CONCURRENCY_TESTS)
  add_custom_target(kelp_concurrency_tests)
  if(concurrency)
    add_dependencies(kelp_concurrency_tests ${concurrency})
  endif()
endfunction()
