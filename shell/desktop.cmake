# Desktop facilities that stand on their own: the tray icon (StatusNotifierItem
# over D-Bus with a dbusmenu menu, XEmbed as the fallback), desktop
# notifications and start at login.
pkg_check_modules(VELMORA_DESKTOP REQUIRED IMPORTED_TARGET
  gio-2.0 gtk+-3.0 gdk-x11-3.0 x11 libnotify)

add_library(velmora_shell_desktop STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/menu.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/registry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/status_notifier_item.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/tray_icon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tray/xembed_icon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/notification/notification.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/notification/commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/autostart/desktop_entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/autostart/autostart.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/autostart/commands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugins/desktop_plugins.cpp)
target_include_directories(velmora_shell_desktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(velmora_shell_desktop
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE velmora_warnings velmora_shell_base velmora_platform fmt::fmt PkgConfig::VELMORA_DESKTOP)
