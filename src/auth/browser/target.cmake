# src/auth has a CMakeLists.txt of its own, so the automatic folder walk does not reach this
# folder. Until src/auth adds it, the users of selvan_auth_browser include this file, which adds
# the folder once.
include_guard(GLOBAL)
if(NOT TARGET selvan_auth_browser)
  add_subdirectory(${CMAKE_SOURCE_DIR}/src/auth/browser ${CMAKE_BINARY_DIR}/src/auth/browser)
endif()
