# velmora_context(<target> CONFIG <conf.json> CAPABILITY <capability.json> ASSETS <folder>
#                 [ASSET_DEPENDS files…] [DEV])
# Generates the asset table, the resolved permission table and generate_context()
# into a static library <target>. The table is rebuilt when ASSET_DEPENDS change
# (for a folder that a build step writes: that step's stamp), else when any file
# in the folder does.
function(velmora_context target)
  set(VELMORA_CATALOGUES ${PROJECT_SOURCE_DIR}/shell/permissions)
  set(VELMORA_DEFAULT_ICON ${PROJECT_SOURCE_DIR}/icons/16x16.png)
  # The same picture as notification services show it, at 32 to 128 pixels.
  set(VELMORA_NOTIFICATION_ICON ${PROJECT_SOURCE_DIR}/icons/128x128.png)
  cmake_parse_arguments(ARG "DEV" "CONFIG;CAPABILITY;ASSETS" "ASSET_DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GLOB catalogues ${VELMORA_CATALOGUES}/*.json)
  # A built folder's file names change with every build (hashed names), so it is
  # not listed here: a name listed at configure time would be gone by then.
  if(ARG_ASSET_DEPENDS)
    set(asset_files ${ARG_ASSET_DEPENDS})
  else()
    file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS ${ARG_ASSETS}/*)
  endif()
  add_custom_command(OUTPUT ${out}/assets.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND shell_gen assets ${ARG_ASSETS} ${out}/assets.cpp
    DEPENDS shell_gen ${asset_files}
    COMMENT "Embedding ${ARG_ASSETS}")
  add_custom_command(OUTPUT ${out}/permissions.cpp ${out}/permissions.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND shell_gen permissions ${ARG_CAPABILITY} ${VELMORA_CATALOGUES} ${out}/permissions.cpp ${out}/permissions.json
    DEPENDS shell_gen ${ARG_CAPABILITY} ${catalogues}
    COMMENT "Resolving the permission grant")
  set(dev_flag "")
  if(ARG_DEV)
    set(dev_flag --dev)
  endif()
  add_custom_command(OUTPUT ${out}/context.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND shell_gen context ${ARG_CONFIG} ${VELMORA_DEFAULT_ICON} ${VELMORA_NOTIFICATION_ICON} ${out}/context.cpp ${dev_flag}
    DEPENDS shell_gen ${ARG_CONFIG} ${VELMORA_DEFAULT_ICON} ${VELMORA_NOTIFICATION_ICON}
    COMMENT "Generating the application context")
  # The context thread is built with each context, which it calls.
  add_library(${target} STATIC ${out}/assets.cpp ${out}/permissions.cpp ${out}/context.cpp
    ${PROJECT_SOURCE_DIR}/shell/core/context.cpp)
  target_link_libraries(${target} PUBLIC velmora_shell_base)
  # Generated tables: no warnings flags, no optimisation worth its compile time.
  target_compile_options(${target} PRIVATE -O0)
endfunction()
