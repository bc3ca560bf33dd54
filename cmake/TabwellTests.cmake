# One GoogleTest program per test folder, so Qt, GoogleTest and (in the
# sanitizer build) the sanitizer runtime are linked a few times rather than
# once per test file; the shared helpers of tests/support are compiled once.
#
# In a folder's CMakeLists.txt:
#   add_tabwell_test_program(db_tests)            # GUI: links the widgets and starts a QApplication
#   add_tabwell_test_sources(db_tests ValuesTest.cpp LABELS db)
#   add_tabwell_test_sources(db_tests ServerTest.cpp LABELS db server RESOURCE_LOCK fbserver)
# Adding a test file is one add_tabwell_test_sources line.
#
# Every test is discovered from the program (gtest_discover_tests) and run in
# a process of its own, as before. Labels and the resource lock stay per
# source file: each file's test suites (the first argument of its TEST,
# TEST_F and TEST_P lines) are read at configure time, and a file CTest reads
# after the discovered tests gives every test the labels and lock of the
# file its suite comes from. Test suite names are therefore unique within a
# program (GoogleTest insists on that anyway).

# The test programs' own code unoptimised with line tables only (-g1),
# whatever the build type asks of the program: GoogleTest's macros expand to
# large functions, and full debugging information at -O2 for them took most
# of the build's time on two cores (-O1 took a fifth longer than -O0 again,
# and the suite ran no faster for it: the work is in the code under test). A
# failing assertion names its file and line itself, and a sanitizer's report
# still does. The code under test keeps the build type's flags.
set(TABWELL_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
if(TABWELL_SANITIZE)
  # In the sanitizer build the test programs' own code keeps AddressSanitizer
  # (their buffers get red zones, so the code under test cannot overrun one
  # unseen) but not UndefinedBehaviorSanitizer's checks of every operation,
  # and is not optimised: instrumented and optimised, those programs took
  # twice as long to compile as everything else together. The code under test
  # keeps both sanitizers and -O1.
  set(TABWELL_TEST_COMPILE_OPTIONS -O0 -g1 -fno-sanitize=undefined)
endif()

# Temporary folders, embedded databases, connections files, scripted prompts.
add_library(tabwell_test_support STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/TestSupport.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/Locales.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/DelayRelay.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/FbServerProcess.cpp)
target_include_directories(tabwell_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(tabwell_test_support PRIVATE ${TABWELL_TEST_COMPILE_OPTIONS})
target_link_libraries(tabwell_test_support PUBLIC tabwell_core GTest::gtest)
target_compile_definitions(tabwell_test_support PUBLIC
  TABWELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TABWELL_BINARY_DIR="${CMAKE_BINARY_DIR}")
# GoogleTest's header, the standard headers most test files use and the
# project's headers behind most tests (the connection and client table, the
# commands, the sync run, the exports), parsed once per build rather than once
# per test program: parsing them was a fifth of each program's compile time.
# Left out when a compiler launcher (ccache) is set: ccache does not cache
# compilations that use a precompiled header unless told to be sloppy.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  target_precompile_headers(tabwell_test_support PRIVATE
    <gtest/gtest.h> <filesystem> <functional> <regex> <sstream> <string> <vector>
    ${CMAKE_SOURCE_DIR}/tests/support/TestSupport.h ${CMAKE_SOURCE_DIR}/src/firebird/Components.h
    ${CMAKE_SOURCE_DIR}/src/app/core/Commands.h ${CMAKE_SOURCE_DIR}/src/sync/core/SyncRun.h
    ${CMAKE_SOURCE_DIR}/src/xls/XLSGridExport.h)
endif()

# Preloaded into a program under test to fail one chosen fdatasync (see the file).
add_library(tabwell_fail_fdatasync SHARED ${CMAKE_SOURCE_DIR}/tests/support/FailFdatasync.c)
target_link_libraries(tabwell_fail_fdatasync PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(tabwell_test_support PUBLIC
  TABWELL_FAIL_FDATASYNC_LIBRARY="$<TARGET_FILE:tabwell_fail_fdatasync>")

# add_tabwell_test_program(name [GUI])
function(add_tabwell_test_program name)
  cmake_parse_arguments(T "GUI" "" "" ${ARGN})
  add_executable(${name})
  target_compile_options(${name} PRIVATE ${TABWELL_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE tabwell_test_support GTest::gtest_main)
  # The engine's search for ICU answered without the loader's cache (see the
  # file); the program's dlopen must be the one the engine's library calls.
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/IcuProbe.cpp)
  target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=dlopen)
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    target_precompile_headers(${name} REUSE_FROM tabwell_test_support)
  endif()
  if(T_GUI)
    # One QApplication for the whole program, created before the first test.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/QtEnvironment.cpp)
    target_link_libraries(${name} PRIVATE tabwell_gui)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  set_property(TARGET ${name} PROPERTY TABWELL_TEST_RULES "")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tabwell_write_test_properties [[${name}]])")
endfunction()

# add_tabwell_test_sources(program SOURCE... [LABELS label...] [RESOURCE_LOCK name] [COST n])
# RESOURCE_LOCK keeps tests that share something outside the process (the
# local Firebird server) from running at the same time. COST (seconds, say)
# starts a file's long tests first when tests run in parallel, so they do not
# begin last and hold up the end of the run; CTest uses the times it measured
# instead once it has run them.
function(add_tabwell_test_sources name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;COST" "LABELS" ${ARGN})
  target_sources(${name} PRIVATE ${T_UNPARSED_ARGUMENTS})
  foreach(source ${T_UNPARSED_ARGUMENTS})
    get_filename_component(path ${source} ABSOLUTE)
    file(STRINGS ${path} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P)\\([ \t]*[A-Za-z_0-9]+[ \t]*,")
    set(suites "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*TEST(_F|_P)?\\([ \t]*([A-Za-z_0-9]+).*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    if(NOT suites)
      message(FATAL_ERROR "${source}: no TEST, TEST_F or TEST_P line starting with its suite name")
    endif()
    get_property(taken TARGET ${name} PROPERTY TABWELL_TEST_SUITES)
    foreach(suite ${suites})
      if(suite IN_LIST taken)
        message(FATAL_ERROR "${source}: test suite ${suite} is also in another file of ${name}")
      endif()
    endforeach()
    set_property(TARGET ${name} APPEND PROPERTY TABWELL_TEST_SUITES ${suites})
    list(JOIN suites "|" alternatives)
    # The discovered names: Suite.Test, or Instance/Suite.Test/Param for TEST_P.
    set(props "LABELS \"${T_LABELS}\"")
    if(T_RESOURCE_LOCK)
      string(APPEND props " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
    endif()
    if(T_COST)
      string(APPEND props " COST ${T_COST}")
    endif()
    string(CONCAT rule
      "  elseif(test MATCHES \"^([^/.]+/)?(${alternatives})\\\\.\")\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES ${props})\n")
    set_property(TARGET ${name} APPEND_STRING PROPERTY TABWELL_TEST_RULES "${rule}")
  endforeach()
endfunction()

# gtest_discover_tests flattens list values ("db;embedded" became the label
# "db" and a stray property "embedded"), so labels and locks are set by a
# file CTest reads after the discovered tests are defined.
function(_tabwell_write_test_properties name)
  get_property(rules TARGET ${name} PROPERTY TABWELL_TEST_RULES)
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${props_file}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  if(FALSE)\n"
    "${rules}"
    "  else()\n"
    "    message(WARNING \"${name}: \${test} is in no suite of a registered source: no labels\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()
