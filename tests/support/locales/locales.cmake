# The users' locales compiled with localedef into the build tree (${SELVAN_TEST_LOCALES}), so that
# tests run the program as a Russian, Turkish or German desktop does without the machine carrying
# those locales: LOCPATH names the folder, LANG the locale. The sources come with Debian's package
# `locales`. Including this file more than once defines the target once.
#   selvan_test(... DEPENDS test_locales)  and  LOCPATH=${SELVAN_TEST_LOCALES}
set(SELVAN_TEST_LOCALES ${CMAKE_BINARY_DIR}/test-locales)
if(TARGET test_locales)
  return()
endif()
find_program(SELVAN_LOCALEDEF localedef REQUIRED)
set(compiled)
# A decimal comma in all three; tr_TR also upper-cases i to a dotted İ. KOI8-R: the Russian locale
# of old systems, whose file names are not UTF-8.
foreach(locale ru_RU.UTF-8 tr_TR.UTF-8 de_DE.UTF-8 ru_RU.KOI8-R)
  string(REGEX MATCH "^[^.]+" source ${locale})
  string(REGEX REPLACE "^[^.]+\\." "" charmap ${locale})
  add_custom_command(OUTPUT ${SELVAN_TEST_LOCALES}/${locale}/LC_NUMERIC
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${SELVAN_TEST_LOCALES}
                     COMMAND ${SELVAN_LOCALEDEF} -i ${source} -f ${charmap} ${SELVAN_TEST_LOCALES}/${locale}
                     COMMENT "Compiling the locale ${locale} for the tests" VERBATIM)
  list(APPEND compiled ${SELVAN_TEST_LOCALES}/${locale}/LC_NUMERIC)
endforeach()
add_custom_target(test_locales DEPENDS ${compiled})
