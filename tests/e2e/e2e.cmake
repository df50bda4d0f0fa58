# What the end-to-end folders share: a GoogleTest executable that sees the sources and the
# generated headers, and a command run as a serial e2e test on its own Xvfb screen and in a
# session bus of its own, failing when it leaves a process running (../support/session).
# A folder includes this and returns when SELVAN_E2E_XVFB_RUN was not found.
find_program(SELVAN_E2E_XVFB_RUN xvfb-run)
include(${CMAKE_CURRENT_LIST_DIR}/../support/session/session.cmake)

# selvan_e2e_executable(name SOURCES ... LIBS ...)
function(selvan_e2e_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${SELVAN_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest ${ARG_LIBS})
  selvan_warnings(${name})
endfunction()

# selvan_e2e_test(name TIMEOUT seconds COMMAND ... [ENVIRONMENT "A=b" ...]): the command under
# Xvfb from the source dir. The application is one copy per identifier in a session bus: a test
# that shared the bus of the desktop it runs in, or of another test, would find a copy of its
# application already there and its own launch would only activate that one.
function(selvan_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${SELVAN_E2E_XVFB_RUN} -a -s "-screen 0 1280x800x24"
                   ${SELVAN_TEST_SESSION} --bus -- ${ARG_COMMAND}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE)
  if(ARG_ENVIRONMENT)
    set_property(TEST ${name} PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
endfunction()
