# The two texts that key the stored authorization key (".daemon"). Every
# program that reads or writes that key must be built with the same values;
# changing them makes existing stored keys unreadable.
vlm_setting(VLM_SETTINGS_KEY_TEXT_FIRST STRING "DGQuecJAT6ZQ7oI3zcyLathefNRsBIZ6"
  "First settings text (32 letters or digits): its MD5 keys the derivation")
vlm_setting(VLM_SETTINGS_KEY_TEXT_SECOND STRING "497AklDVQE0LhoQudAmziwG0sNS1nVgU"
  "Second settings text (32 letters or digits): the message of the derivation")
