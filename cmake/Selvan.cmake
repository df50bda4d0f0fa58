# Helpers shared by every module's CMakeLists.txt.

set(SELVAN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

if(SELVAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 under AddressSanitizer takes moves of std::variant for reads of uninitialised
    # memory (a known false positive of -Wmaybe-uninitialized with sanitizers).
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
if(SELVAN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every child folder of ROOT that has a CMakeLists.txt; folders without one are searched
# further down. Folders named in EXCLUDE are skipped.
function(selvan_add_subdirectories root)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${root} ${CMAKE_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${root}/${child})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${path} OR child IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(path STREQUAL "tests/fuzz" AND NOT SELVAN_FUZZ)
      continue()
    endif()
    if(EXISTS ${CMAKE_SOURCE_DIR}/${path}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${path} ${CMAKE_BINARY_DIR}/${path})
    else()
      selvan_add_subdirectories(${path} EXCLUDE ${ARG_EXCLUDE})
    endif()
  endforeach()
endfunction()

# Our own code: warnings on and treated as errors.
function(selvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)
endfunction()

# selvan_library(NAME n SOURCES ... LIBS ...): a static library of our own code.
# Its headers are included as "platform/url/url.h", "auth/config.h" and so on.
function(selvan_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${SELVAN_GENERATED_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC Threads::Threads ${ARG_LIBS})
  selvan_warnings(${ARG_NAME})
endfunction()

# selvan_test(NAME n SOURCES ... LIBS ... LABEL unit|integration|e2e [DEPENDS targets] [NO_GTEST_MAIN] [SERIAL]
#             [WRAPPER command]):
# a GoogleTest executable, one CTest test. LABEL is how scripts/test chooses what runs in the
# sanitizer build (unit and integration) and what needs a display (e2e). WRAPPER starts the
# executable through a command of its own (a private keyring, a display).
find_package(GTest REQUIRED)
function(selvan_test)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;SERIAL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;DEPENDS;WRAPPER" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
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
    add_dependencies(${ARG_NAME} ${ARG_DEPENDS})  # build-time artefacts the test reads (fixtures, tools)
  endif()
  # Unit and integration executables run again in the sanitizer build (label "sanitize").
  # One CTest test per executable: its cases run in order inside it, executables in parallel.
  set(labels ${ARG_LABEL})
  if(ARG_LABEL STREQUAL "unit" OR ARG_LABEL STREQUAL "integration")
    list(APPEND labels sanitize)
    set_property(GLOBAL APPEND PROPERTY SELVAN_SANITIZER_TESTS ${ARG_NAME})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${ARG_NAME}> --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    set_tests_properties(${ARG_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# selvan_script_test(NAME n LABEL l COMMAND ...): a test that is a command (node --test, a shell script).
function(selvan_script_test)
  cmake_parse_arguments(ARG "SERIAL" "NAME;LABEL;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set(env "SELVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "SELVAN_BINARY_DIR=${CMAKE_BINARY_DIR}" ${ARG_ENVIRONMENT})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
  if(ARG_SERIAL)
    set_tests_properties(${ARG_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# selvan_fuzz(NAME n SOURCES ... LIBS ... [SECONDS s]): a libFuzzer target, built only with
# SELVAN_FUZZ (clang); scripts/test runs each for a short while with the "fuzz" label.
function(selvan_fuzz)
  cmake_parse_arguments(ARG "" "NAME;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT SELVAN_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${SELVAN_GENERATED_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${ARG_NAME})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${ARG_NAME})
  add_test(NAME ${ARG_NAME}
           COMMAND ${ARG_NAME} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  add_dependencies(fuzz_all ${ARG_NAME})
endfunction()
if(SELVAN_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

# selvan_embed(TARGET t SYMBOL ns::name FILE path): compiles the bytes of a file into the
# target, as `extern const std::string_view ns::name;` declared in the generated header
# "embedded/<name>.h". The file is read at build time: a change rebuilds the target.
function(selvan_embed)
  cmake_parse_arguments(ARG "" "TARGET;SYMBOL;FILE" "" ${ARGN})
  string(REPLACE "::" ";" parts ${ARG_SYMBOL})
  list(POP_BACK parts name)
  string(JOIN "::" ns ${parts})
  get_filename_component(file ${ARG_FILE} ABSOLUTE)
  set(out_cpp ${SELVAN_GENERATED_DIR}/embedded/${name}.cpp)
  set(out_h ${SELVAN_GENERATED_DIR}/embedded/${name}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -DNS=${ns} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${ARG_FILE}")
  target_sources(${ARG_TARGET} PRIVATE ${out_cpp} ${out_h})
  target_include_directories(${ARG_TARGET} PUBLIC ${SELVAN_GENERATED_DIR})
endfunction()
