# SELVAN_TEST_SESSION: the command that runs a test as a session of its own (session.py beside
# this file): the test fails when it leaves a process running, and with --bus it gets a private
# D-Bus session bus that ends with it, activated services and all.
#   add_test(NAME n COMMAND ${SELVAN_TEST_SESSION} [--bus] -- CMD ...)
set(SELVAN_TEST_SESSION ${CMAKE_CURRENT_LIST_DIR}/session.py)
