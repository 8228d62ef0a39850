# vlmdaemon's command line: the declared default of the url option (shown by
# --help, never read by the program).
vlm_setting(VLM_COMSERVER_BASE_URL STRING "https://comserver.vlm-ferrow.example/comserver/" "ComServer base address shown as the default of vlmdaemon's url option")
