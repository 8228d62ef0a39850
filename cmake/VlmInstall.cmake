# What `cmake --install` lays out: the four programs in the folder every
# part of the system expects them in, an owner-only configuration folder, and
# the two systemd services. Units go to /usr/lib/systemd/system, which is the
# vendor unit folder on Debian (merged /usr) and on RPM distributions alike.

set(VLM_INSTALL_ROOT /opt/vlm_agent_ferrow)
set(VLM_INSTALL_UNIT_DIR /usr/lib/systemd/system CACHE PATH "Folder of the installed systemd units")

foreach(program vlmdaemon vlmagent vlmhelper preinstaller)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VLM_INSTALL_ROOT}/bin)
  endif()
endforeach()
install(DIRECTORY DESTINATION ${VLM_INSTALL_ROOT}/conf
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES
  ${CMAKE_SOURCE_DIR}/systemd/vlm_ferrow_daemon.service
  ${CMAKE_SOURCE_DIR}/systemd/vlm_ferrow_helper.service
  DESTINATION ${VLM_INSTALL_UNIT_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
