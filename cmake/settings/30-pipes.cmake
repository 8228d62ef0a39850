# Tag keys of the named-pipe channels between vlmdaemon, vlmagent and
# vlmhelper: 32 bytes each, written as 64 hex digits. Every program of one
# installation must be built with the same two values.
vlm_setting(VLM_PIPE_CLIENT_TAG_KEY STRING "e9fda35d864503ca26147a4691e36de93aa76133df1bb0c21a1c894a7b17768c" "Tag key of the client end of the pipe channels (64 hex digits)")
vlm_setting(VLM_PIPE_SERVER_TAG_KEY STRING "b134cf603fa57a4e698d4b60a3d0c849b8169c51112d286c19113a1988455f44" "Tag key of the server end of the pipe channels (64 hex digits)")
