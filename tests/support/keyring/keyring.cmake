# selvan_keyring_test(NAME n SOURCES ... LIBS ... [LABEL integration|e2e] [ENVIRONMENT "A=b;C=d"]
#                     [DEPENDS targets] [TIMEOUT s] [NO_GTEST_MAIN] [SERIAL])
#
# A GoogleTest executable that runs against a real Secret Service of its own: the whole binary
# is one CTest test started under tests/support/keyring/with-keyring.sh (a private D-Bus session,
# HOME and XDG_RUNTIME_DIR, a gnome-keyring-daemon unlocked with the empty password). The keyring
# starts empty for every run. LABEL defaults to integration; like selvan_test, a unit or
# integration test also runs in the sanitizer build (label "sanitize").
#
# Use it from any tests/ folder's CMakeLists.txt:
#   include(${CMAKE_SOURCE_DIR}/tests/support/keyring/keyring.cmake)
#   selvan_keyring_test(NAME auth_store_test SOURCES store_test.cpp LIBS selvan_auth)
include_guard(GLOBAL)

# A cache-free global: include_guard(GLOBAL) keeps later includers from seeing a plain variable.
set_property(GLOBAL PROPERTY SELVAN_WITH_KEYRING ${CMAKE_CURRENT_LIST_DIR}/with-keyring.sh)

function(selvan_keyring_test)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL integration)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${SELVAN_GENERATED_DIR})
  target_compile_definitions(${ARG_NAME} PRIVATE
    SELVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SELVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest GTest::gmock ${ARG_LIBS})
  else()
    target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  endif()
  selvan_warnings(${ARG_NAME})
  if(ARG_DEPENDS)
    add_dependencies(${ARG_NAME} ${ARG_DEPENDS})
  endif()
  set(labels ${ARG_LABEL})
  if(ARG_LABEL STREQUAL "unit" OR ARG_LABEL STREQUAL "integration")
    list(APPEND labels sanitize)
    set_property(GLOBAL APPEND PROPERTY SELVAN_SANITIZER_TESTS ${ARG_NAME})
  endif()
  get_property(with_keyring GLOBAL PROPERTY SELVAN_WITH_KEYRING)
  add_test(NAME ${ARG_NAME} COMMAND ${with_keyring} $<TARGET_FILE:${ARG_NAME}> --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    set_tests_properties(${ARG_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
