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

function(selvan_keyring_test)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL integration)
  endif()
  selvan_test(${ARG_UNPARSED_ARGUMENTS} LABEL ${ARG_LABEL}
              WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/keyring/with-keyring.sh)
endfunction()
