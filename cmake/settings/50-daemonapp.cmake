# The key of the encrypted server password ("smp") in the ComServer's
# verification reply is <prefix><server unique id><suffix>. Both texts must
# equal the ComServer's; a build that talks to a real ComServer sets them.
vlm_setting(VLM_SMP_KEY_PREFIX STRING "p7Kq2vXw9LmN4rTb8YcZ1hJd6FsG3aQe5UoWiEy0kRtVnM"
  "Text before the server unique id in the key of the encrypted server password (46 printable characters)")
vlm_setting(VLM_SMP_KEY_SUFFIX STRING "Hs4Jd8Kf2Lg6Zx0Cv5Bn9Mq3Wr7Et1Yu4Io8Pa2Sd6F"
  "Text after the server unique id in the key of the encrypted server password (43 printable characters)")
