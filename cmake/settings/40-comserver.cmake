# ComServer client: host names, port, region check, time-outs and the
# registration account ids. The host of a request is built as
#   ferrow/qor: <label>.<region>.<regional domain>, or <label>.<legacy domain>
#               when no usable region is known;
#   corvel:     <registration or comserver label>.<corvel domain>.
# Black-box tests reach a local stand-in at these names through their own
# /etc/hosts (tests/support/vlm-sandbox); the programs read no switch.
vlm_setting(VLM_COMSERVER_PORT INT 443 "TCP port of the ComServer's HTTPS service")
vlm_setting(VLM_COMSERVER_PROD_LABEL STRING "comserver" "Host label of the production ComServer")
vlm_setting(VLM_COMSERVER_STAGE_LABEL STRING "comserver-stage" "Host label of the stage ComServer (use_local_env)")
vlm_setting(VLM_COMSERVER_REGIONAL_DOMAIN STRING "regions.vlm-ferrow.example" "Domain behind the region label of a regional ComServer host")
vlm_setting(VLM_COMSERVER_LEGACY_DOMAIN STRING "vlm-ferrow.example" "Domain of the ComServer host when no region applies")
vlm_setting(VLM_COMSERVER_CORVEL_REGISTRATION_LABEL STRING "register" "Host label of the registration service of install type corvel")
vlm_setting(VLM_COMSERVER_CORVEL_LABEL STRING "comserver" "Host label of the ComServer of install type corvel")
vlm_setting(VLM_COMSERVER_CORVEL_DOMAIN STRING "vlm-corvel.example" "Domain of the ComServer hosts of install type corvel")
vlm_setting(VLM_PIN_REGION_CHECK_URL STRING "https://comserver.vlm-ferrow.example/comserver/check_pin_region.php" "PIN region check address, production")
vlm_setting(VLM_PIN_REGION_CHECK_URL_STAGE STRING "https://comserver-stage.vlm-ferrow.example/comserver/check_pin_region.php" "PIN region check address, stage (use_local_env)")
vlm_setting(VLM_COMSERVER_CONNECT_TIMEOUT_MS INT 15000 "Connect time-out of every ComServer request, milliseconds")
vlm_setting(VLM_COMSERVER_TIMEOUT_MS INT 60000 "Overall time-out of every ComServer request, milliseconds")
vlm_setting(VLM_REGISTRATION_MSP_ID STRING "00000000000000000000000000000000" "Account id sent as msp_id at registration (32 lower-case hex digits)")
vlm_setting(VLM_REGISTRATION_INSTALL_ID STRING "00000000000000000000000000000000" "Install id sent as InstallID at registration without PIN (32 lower-case hex digits)")
