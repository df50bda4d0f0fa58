# The desktop shell: start-up, the desktop state, the state step, the page commands, the panes,
# window and run events with the shutdown.
selvan_library(NAME selvan_desktop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/panes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/step.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  LIBS selvan_auth selvan_auth_browser selvan_runtime_launch selvan_runtime selvan_appearance selvan_updates selvan_mac_menu
    selvan_legacy selvan_window_state selvan_shell selvan_pool selvan_json selvan_url selvan_uuid selvan_opener
    selvan_secret selvan_channel)
