# Settings shared by every program. Areas add their own files beside this one.
vlm_setting(VLM_DEFAULT_CONF_DIR STRING "/opt/vlm_agent_ferrow/conf" "Default configuration directory")
