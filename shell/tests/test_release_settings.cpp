/*
 * Reads version, bundle and public key from a marked block of text made of name=value fields
 * separated by semicolons. Order is free, unknown or malformed fields are skipped and missing ones
 * stay empty.
 */
#include "app/release_settings.h"

#include <gtest/gtest.h>

using shell::release::parse_release_settings;

TEST(ReleaseSettings, BlockText) {
  struct Case {
    std::string block;
    const char *version, *bundle, *key;
  };
  // Reading has to stop at the first NUL, so version=9.9.9 after the padding must not replace
  // 0.1.32. The key itself contains '=', so a field is split at its first one.
  const std::string padded = std::string("PAVOLI-RELEASE-SETTINGS-V1:version=0.1.32;bundle=deb;pubkey=RWQx+/=;") +
                             std::string(40, '\0') + "version=9.9.9;";
  for (const Case& c : std::vector<Case>{
           {"PAVOLI-RELEASE-SETTINGS-V1:version=0.1.31;bundle=;pubkey=;", "0.1.31", "", ""},
           // What the stamping script writes: the text, then NULs to the block's end.
           {padded, "0.1.32", "deb", "RWQx+/="},
           {"PAVOLI-RELEASE-SETTINGS-V1:pubkey=K;future=1;bundle=appimage;version=1.0.0-rc.1", "1.0.0-rc.1", "appimage", "K"},
           {"PAVOLI-RELEASE-SETTINGS-V1:junk;version=1.2.3;", "1.2.3", "", ""},
       }) {
    const auto s = parse_release_settings(c.block);
    EXPECT_EQ(s.version, c.version) << c.block;
    EXPECT_EQ(s.bundle, c.bundle) << c.block;
    EXPECT_EQ(s.public_key, c.key) << c.block;
  }
}
