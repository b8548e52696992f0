/*
 * Checks the update rules as functions of plain values, from version order and feed parsing
 * through signatures and package formats to the commands and the path used afterwards. Refusals
 * come in two forms: the parsers of versions, keys and bundle types return an empty optional,
 * while releases, signatures, packages and unsafe paths raise UpdateError. Signature tests sign
 * with key pairs made on the spot, so they need no stored keys. One test also runs the minisign
 * program, which has to be on PATH.
 */
#include "services/update_rules.h"
#include "test_update_support.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

using namespace shell::update;
using update_test::KeyPair;

namespace {

// Dereferences both results unchecked, so it is only for versions that parse. Refused ones are
// tested through parse_semver() itself.
int semver_cmp(const char* a, const char* b) { return compare_semver(*parse_semver(a), *parse_semver(b)); }

TEST(UpdateVersions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The parts compare as numbers: 1.10.0 is above 1.9.9 because 10 > 9, though as text "10" sorts
  // before "9". A leading "v" and build metadata after "+" do not count, so those rows expect 0.
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.32", "0.1.31", 1},
           {"1.10.0", "1.9.9", 1},
           {"v1.2.3", "1.2.3", 0},
           {"1.2.3+build.5", "1.2.3", 0},
           {"1.2.3-beta", "1.2.3", -1},          // a pre-release comes before its release
           {"1.2.3-alpha.2", "1.2.3-alpha.10", -1},  // numeric identifiers compare as numbers
           {"1.2.3-alpha", "1.2.3-alpha.1", -1},
           {"1.2.3-1", "1.2.3-alpha", -1},
           {"2.0.0", "10.0.0", -1},
       })
    EXPECT_EQ(semver_cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(UpdateVersions, MalformedVersionsAreRefused) {
  // Leading zeros are refused in the core ("01.2.3") and in numeric pre-release identifiers
  // ("1.2.3-01"). The twenty nines do not fit in 64 bits, so an overflowing part has to fail and
  // not wrap round to a small number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-be ta", "1.2.3+", "1..3",
                          "1.2.3-01", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateVersions, OfferOnlyNewerUnlessDowngradesAreAllowed) {
  const auto cur = *parse_semver("0.1.31");
  EXPECT_TRUE(should_offer(*parse_semver("0.1.32"), cur, false));
  EXPECT_FALSE(should_offer(*parse_semver("0.1.31"), cur, false));
  EXPECT_FALSE(should_offer(*parse_semver("0.1.30"), cur, false));
  EXPECT_TRUE(should_offer(*parse_semver("0.1.30"), cur, true));
  // Allowing downgrades does not mean offering the same version: an equal version is refused with
  // either flag.
  EXPECT_FALSE(should_offer(*parse_semver("0.1.31"), cur, true));
}

TEST(UpdateFeed, UrlTemplate) {
  // A value whose placeholder is absent from the template is dropped, here the bundle type "deb".
  EXPECT_EQ(feed_url("https://h/api/shell/updates?target={{target}}&arch={{arch}}&version={{current_version}}",
                     "linux", "x86_64", "0.1.31", "deb"),
            "https://h/api/shell/updates?target=linux&arch=x86_64&version=0.1.31");
  // Placeholders are also found when their braces are percent-encoded, with upper-case or
  // lower-case hex digits, and both spellings can stand beside plain ones in one template.
  EXPECT_EQ(feed_url("http://h/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{bundle_type}}/{{current_version}}", "linux",
                     "aarch64", "1.0.0", "appimage"),
            "http://h/u/linux/aarch64/appimage/1.0.0");
  // Values cannot add path parts or query parameters.
  EXPECT_EQ(feed_url("http://h/{{target}}?v={{current_version}}", "a/../b", "x", "1&x=2", ""),
            "http://h/a%2F..%2Fb?v=1%26x%3D2");
}

TEST(UpdateFeed, StatusDecidesTheAnswer) {
  EXPECT_EQ(feed_status(204), FeedStatus::no_update);
  EXPECT_EQ(feed_status(200), FeedStatus::release);
  EXPECT_EQ(feed_status(201), FeedStatus::release);
  // 199 and 301 lie just outside the 2xx range. A 304 is a failure too and does not mean "no
  // update": only 204 says that.
  for (int s : {199, 301, 304, 404, 500}) EXPECT_EQ(feed_status(s), FeedStatus::failure) << s;
}

TEST(UpdateFeed, ReleaseObjects) {
  // The flat form has one url and signature at the top level and no platform table, so that
  // download is the answer for the platform asked for.
  auto r = parse_release(R"({"version":"0.2.0","notes":"new","pub_date":"2026-12-01T08:00:00Z",
                             "url":"https://h/p.AppImage.tar.gz","signature":"c2ln"})");
  EXPECT_EQ(r.version, "0.2.0");
  EXPECT_EQ(r.notes, "new");
  EXPECT_EQ(r.pub_date, "2026-12-01T08:00:00Z");
  EXPECT_EQ(pick_download(r, "linux-x86_64", BundleType::appimage).url, "https://h/p.AppImage.tar.gz");

  // The table form is searched from the specific key to the general one. For deb,
  // "linux-x86_64-deb" matches at once; for rpm, "linux-x86_64-rpm" is absent, so the plain
  // "linux-x86_64" entry is used.
  auto p = parse_release(R"({"version":"v0.2.0","platforms":{
      "linux-x86_64":{"url":"https://h/plain","signature":"a"},
      "linux-x86_64-deb":{"url":"https://h/deb","signature":"b"},
      "linux-aarch64":{"url":"https://h/arm","signature":"c"}}})");
  EXPECT_EQ(pick_download(p, "linux-x86_64", BundleType::deb).url, "https://h/deb");
  EXPECT_EQ(pick_download(p, "linux-x86_64", BundleType::rpm).url, "https://h/plain");
  EXPECT_EQ(pick_download(p, "linux-aarch64", BundleType::deb).signature, "c");
  try {
    pick_download(p, "linux-riscv64", BundleType::rpm);
    FAIL();
  } catch (const UpdateError& e) {
    // The error has to list both keys that were tried, so that whoever runs the feed can see which
    // entry it lacks.
    EXPECT_NE(std::string(e.what()).find("`linux-riscv64-rpm`"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("`linux-riscv64`"), std::string::npos) << e.what();
  }
}

TEST(UpdateFeed, MalformedReleasesFailToDeserialize) {
  // Most bodies are valid JSON that breaks a single rule. The platform entry without a signature
  // has to fail here, while parsing, and not later when a platform is picked.
  for (const char* body : {
           "not json",
           "[1]",
           R"({"url":"https://h/p","signature":"s"})",                                  // no version
           R"({"version":"latest","url":"https://h/p","signature":"s"})",               // not semver
           R"({"version":"1.0.0"})",                                                   // nothing to download
           R"({"version":"1.0.0","url":"https://h/p"})",                               // no signature
           R"({"version":"1.0.0","url":"file:///etc/passwd","signature":"s"})",        // not http(s)
           R"({"version":"1.0.0","url":"https://h/p","signature":"s","pub_date":"yesterday"})",
           R"({"version":"1.0.0","url":"https://h/p","signature":"s","notes":7})",
           R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
           R"({"version":"1.0.0","platforms":[]})",
       }) {
    try {
      parse_release(body);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const UpdateError& e) {
      // Broken JSON and broken rules share one prefix, so a caller sees a single kind of failure
      // for an unusable feed answer.
      EXPECT_TRUE(std::string(e.what()).starts_with("failed to deserialize update response: ")) << e.what();
    }
  }
}

TEST(UpdateSignature, GoodSignaturesVerify) {
  KeyPair keys;
  auto key = parse_public_key(keys.public_key());
  ASSERT_TRUE(key);
  const std::string data = "package bytes\n" + std::string(100000, 'x');
  // Both values of the flag to sign() have to give a signature that the same call accepts, without
  // the caller saying which one was used.
  EXPECT_NO_THROW(verify_signature(data, keys.sign(data, true), *key));
  EXPECT_NO_THROW(verify_signature(data, keys.sign(data, false), *key));
  // The verified trusted comment is what the release checks read.
  const std::string comment = trusted_comment("0.2.0", "linux-x86_64-deb", "pavoli-kids_0.2.0_amd64.deb");
  // The return value is the trusted comment out of the signature file. It comes back only when
  // verification succeeds, so check_signed_release() never has to work from an unverified one.
  EXPECT_EQ(verify_signature(data, keys.sign(data, true, comment), *key), comment);
}

// Rollback protection: the signed comment must name the offered version and
// this platform, and that version must be newer than the running one.
TEST(UpdateSignature, SignedVersionAndTargetMustMatchTheOffer) {
  const auto v = [](const char* text) { return *parse_semver(text); };
  const std::vector<std::string> deb_targets = release_targets("linux-x86_64", BundleType::deb);
  // The list holds each target a signature may name for this build: the one with the bundle type,
  // then the plain platform. Without a bundle type only the plain one is left.
  EXPECT_EQ(deb_targets, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(release_targets("linux-x86_64", BundleType::none), std::vector<std::string>{"linux-x86_64"});
  struct Case {
    std::string comment;
    // `offered` is the version the feed claims and `current` the running one. The signed version
    // has to equal the first and, unless `downgrades` is set, be above the second.
    const char *offered, *current;
    bool downgrades;
    const char* error;  // nullptr: accepted
  };
  // The hand-written third row shows that the fields may come in another order and that the
  // version may carry a "v". A repeated version field makes the comment count as naming none, even
  // though its first value matches the offer, and so does an empty one.
  for (const Case& c : std::vector<Case>{
           {trusted_comment("0.2.0", "linux-x86_64-deb", "p.deb"), "0.2.0", "0.1.31", false, nullptr},
           {trusted_comment("0.2.0", "linux-x86_64", "p.deb"), "0.2.0", "0.1.31", false, nullptr},
           {"file:p.deb\ttarget:linux-x86_64-deb\tversion:v0.2.0", "0.2.0", "0.1.31", false, nullptr},
           {trusted_comment("0.1.40", "linux-x86_64-deb", "p.deb"), "0.2.0", "0.1.31", false, "signed as version 0.1.40"},
           {trusted_comment("0.2.0", "linux-x86_64-rpm", "p.rpm"), "0.2.0", "0.1.31", false, "signed for linux-x86_64-rpm"},
           {trusted_comment("0.2.0", "linux-aarch64-deb", "p.deb"), "0.2.0", "0.1.31", false, "signed for"},
           // An old, correctly signed package offered again by a feed.
           {trusted_comment("0.1.30", "linux-x86_64-deb", "p.deb"), "0.1.30", "0.1.31", false, "not newer"},
           {trusted_comment("0.1.31", "linux-x86_64-deb", "p.deb"), "0.1.31", "0.1.31", false, "not newer"},
           {trusted_comment("0.1.30", "linux-x86_64-deb", "p.deb"), "0.1.30", "0.1.31", true, nullptr},
           // minisign's own default comment names neither.
           {"timestamp:1765872000\tfile:p.deb\thashed", "0.2.0", "0.1.31", false, "does not name"},
           {"version:0.2.0\ttarget:linux-x86_64-deb\tversion:0.3.0", "0.2.0", "0.1.31", false, "does not name"},
           {"version:\ttarget:linux-x86_64-deb", "0.2.0", "0.1.31", false, "does not name"},
       }) {
    try {
      check_signed_release(c.comment, v(c.offered), v(c.current), deb_targets, c.downgrades);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.comment;
    } catch (const UpdateError& e) {
      // Has to be fatal: the next line passes c.error to find(), which must not get a null
      // pointer.
      ASSERT_NE(c.error, nullptr) << c.comment << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(UpdateSignature, TamperedDataOrWrongKeyIsRefused) {
  KeyPair keys, other;
  const auto key = *parse_public_key(keys.public_key());
  const std::string data = "package bytes";
  const std::string sig = keys.sign(data);
  struct Case {
    const char* what;
    std::string data, signature;
    PublicKey key;
  };
  PublicKey same_id_other_key = *parse_public_key(other.public_key());
  // With the id copied over, a comparison of key ids passes, and only the signature check itself
  // can refuse this key.
  same_id_other_key.key_id = key.key_id;
  // A signature file whose trusted comment was changed after signing.
  std::string sig_file = update_test::unb64(sig);
  // Swaps 11 characters for 11, so the layout of the file stays intact and only the signed text
  // differs. It relies on the default comment of sign() starting with "timestamp:1"; were that not
  // found, replace() would throw std::out_of_range.
  sig_file.replace(sig_file.find("timestamp:1"), 11, "timestamp:2");
  // Each row changes one thing from the valid set of data, sig and key, so a missing refusal
  // points to one check. The last two never get as far as a signature.
  for (const Case& c : std::vector<Case>{
           {"tampered package", "package bytez", sig, key},
           {"truncated package", "package byte", sig, key},
           {"wrong key id", data, sig, *parse_public_key(other.public_key())},
           {"right id, wrong key", data, sig, same_id_other_key},
           {"edited trusted comment", data, update_test::b64(sig_file), key},
           {"not base64", data, "!!!", key},
           {"not a signature file", data, update_test::b64("hello"), key},
       })
    EXPECT_THROW(verify_signature(c.data, c.signature, c.key), UpdateError) << c.what;
}

TEST(UpdateSignature, PublicKeyForms) {
  KeyPair keys;
  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key("   "));
  EXPECT_FALSE(parse_public_key("not a key"));
  // Well-formed base64 around a file whose key line is far too short: the length of the decoded
  // key has to be checked as well.
  EXPECT_FALSE(parse_public_key(update_test::b64("untrusted comment: x\nRWQ=\n")));
  // The bare key line of the file works too.
  const std::string text = keys.public_key();
  const std::string file = update_test::unb64(text);
  // The file is a comment line followed by the key line. A minisign public key is 42 bytes (2 for
  // the algorithm, 8 for the id, 32 for the key), which base64 writes as 56 characters.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  ASSERT_TRUE(parse_public_key(line));
  EXPECT_EQ(parse_public_key(line)->key_id, parse_public_key(text)->key_id);
}

// The minisign tool's own files verify (and a tampered file does not).
TEST(UpdateSignature, FilesOfTheMinisignTool) {
  gchar* dir_raw = g_dir_make_tmp("pavoli-minisign-XXXXXX", nullptr);
  ASSERT_TRUE(dir_raw);
  const std::string dir = dir_raw;
  g_free(dir_raw);
  // Takes the arguments by value because argv needs writable, null-terminated strings, and they
  // have to stay in place until the child has ended. It starts in `dir`, so the file names in the
  // calls are relative. A program that is not found gives false, which fails the test and does not
  // skip it.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = -1;
    const bool ok = g_spawn_sync(dir.c_str(), argv.data(), nullptr,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    return ok && g_spawn_check_wait_status(status, nullptr);
  };
  // Gives an empty string when the file cannot be read, since `text` and `len` then keep their
  // starting values.
  auto read = [&](const char* name) {
    gchar* text = nullptr;
    gsize len = 0;
    g_file_get_contents((dir + "/" + name).c_str(), &text, &len, nullptr);
    std::string out(text ? text : "", len);
    g_free(text);
    return out;
  };
  const std::string data = "a package from the packaging step\n";
  ASSERT_TRUE(g_file_set_contents((dir + "/pkg").c_str(), data.data(), data.size(), nullptr));
  // -W makes a secret key without a password. Without it minisign would stop to ask for one.
  ASSERT_TRUE(run({"minisign", "-G", "-W", "-p", "k.pub", "-s", "k.sec"}));
  ASSERT_TRUE(run({"minisign", "-S", "-s", "k.sec", "-m", "pkg", "-x", "pkg.sig"}));
  const std::string pub = update_test::b64(read("k.pub"));
  // The whole two-line file is encoded, not only its key: a comment line of 56 bytes and a key
  // line of 57, each with its line break, make 113 bytes, and base64 turns those into 4 * 38 = 152
  // characters.
  EXPECT_EQ(pub.size(), 152u);
  auto key = parse_public_key(pub);
  ASSERT_TRUE(key);
  EXPECT_NO_THROW(verify_signature(data, update_test::b64(read("pkg.sig")), *key));
  EXPECT_THROW(verify_signature(data + "!", update_test::b64(read("pkg.sig")), *key), UpdateError);
  // g_rmdir() removes only an empty folder, so the files have to go first.
  for (const char* f : {"k.pub", "k.sec", "pkg", "pkg.sig"}) g_unlink((dir + "/" + f).c_str());
  g_rmdir(dir.c_str());
}

TEST(UpdatePackages, Formats) {
  // The literal is split after \x7F because "E" is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string elf = std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(100, '\0');
  const std::string deb = "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n";
  // The length is given because the literal holds a zero byte, where the constructor without a
  // length would stop.
  const std::string rpm = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r');
  EXPECT_TRUE(is_deb_package(deb));
  // The same archive magic with another first member: the magic alone does not make a Debian
  // package.
  EXPECT_FALSE(is_deb_package("!<arch>\ncontrol.tar.gz   1342943816  0     0     100644  4         `\n"));
  EXPECT_FALSE(is_deb_package(rpm));
  EXPECT_TRUE(is_rpm_package(rpm));
  // The full sample is 126 bytes. Cut to 96 it still starts with the right magic, so the length
  // has to be checked too.
  EXPECT_FALSE(is_rpm_package(rpm.substr(0, 96)));  // the lead alone is 96 bytes
  EXPECT_FALSE(is_rpm_package(deb));

  EXPECT_EQ(appimage_from_update(elf), elf);
  // The image is found past a folder entry and an unrelated file, inside a subfolder, and only its
  // bytes come back. A bare ELF image, as in the line before, is passed through unchanged.
  EXPECT_EQ(appimage_from_update(update_test::tar_gz({{"dir/", ""}, {"README", "hi"}, {"dir/Pavoli_0.2.0.AppImage", elf}})), elf);
  // These fail at different depths: no known format, an archive without an image, a gzip header
  // with no valid stream behind it, and a package of another kind.
  for (const std::string& bad : {std::string("#!/bin/sh\nrm -rf /\n"), update_test::tar_gz({{"README", "no image here"}}),
                                 std::string("\x1F\x8B garbage", 10), deb})
    EXPECT_THROW(appimage_from_update(bad), UpdateError);
}

TEST(UpdateInstall, SafePathsAndCommands) {
  EXPECT_EQ(appimage_target("/home/kid/Apps/pavoli-kids.AppImage"), "/home/kid/Apps/pavoli-kids.AppImage");
  // The path has to be absolute, free of "." and ".." parts, and end in a file name, because the
  // update overwrites whatever it names.
  for (const char* bad : {"", "relative.AppImage", "/home/kid/../etc/x", "/home/./x", "/home/kid/"})
    EXPECT_THROW(appimage_target(bad), UpdateError) << bad;

  using V = std::vector<std::string>;
  EXPECT_EQ(installer_command(BundleType::deb, "/tmp/u.deb"), (V{"dpkg", "-i", "/tmp/u.deb"}));
  EXPECT_EQ(installer_command(BundleType::rpm, "/tmp/u.rpm"), (V{"rpm", "-U", "/tmp/u.rpm"}));
  // An AppImage is replaced as a file, so there is no installer to run for it.
  EXPECT_THROW(installer_command(BundleType::appimage, "/tmp/x"), UpdateError);
  EXPECT_EQ(elevated_command(true, {"dpkg", "-i", "/tmp/u.deb"}), (V{"pkexec", "dpkg", "-i", "/tmp/u.deb"}));
  // -S makes sudo read the password from standard input, and -k makes it ignore a cached
  // credential, so the password written there is really consumed.
  EXPECT_EQ(elevated_command(false, {"rpm", "-U", "/tmp/u.rpm"}), (V{"sudo", "-k", "-S", "rpm", "-U", "/tmp/u.rpm"}));
  // The flags say whether zenity and kdialog are present. Zenity wins when both are, and with
  // neither the result is empty, as there is no way to ask.
  EXPECT_EQ(password_prompt_command(true, true),
            (V{"zenity", "--password", "--title=Authentication Required",
               "--text=Enter your password to install the update:"}));
  EXPECT_EQ(password_prompt_command(false, true),
            (V{"kdialog", "--password", "Enter your password to install the update:"}));
  EXPECT_FALSE(password_prompt_command(false, false));

  // pkexec itself exits with 126 or 127 when it gets no authorisation. Other statuses belong to
  // the program it ran, and taking one of them for "unusable" would start a failed installer a
  // second time.
  for (int status : {126, 127}) EXPECT_TRUE(pkexec_unusable(status)) << status;
  for (int status : {0, 1, 2, 125, 128, -1}) EXPECT_FALSE(pkexec_unusable(status)) << status;

  EXPECT_EQ(parse_bundle_type(""), BundleType::none);
  EXPECT_EQ(parse_bundle_type("AppImage"), BundleType::appimage);
  EXPECT_EQ(parse_bundle_type("deb"), BundleType::deb);
  // An unknown name gives an empty optional, unlike the empty string, which is a valid way to say
  // "no bundle".
  EXPECT_FALSE(parse_bundle_type("msi"));
}

TEST(UpdateProgress, EventsAsTheChannelSendsThem) {
  // The JSON library writes object keys in alphabetical order, which puts "data" before "event".
  // An unknown length is sent as null and the key is kept.
  EXPECT_EQ(started_event(123456).dump(), R"({"data":{"contentLength":123456},"event":"Started"})");
  EXPECT_EQ(started_event(std::nullopt).dump(), R"({"data":{"contentLength":null},"event":"Started"})");
  EXPECT_EQ(progress_event(65536).dump(), R"({"data":{"chunkLength":65536},"event":"Progress"})");
  EXPECT_EQ(finished_event().dump(), R"({"event":"Finished"})");
}

TEST(UpdateRelaunch, StartsTheInstalledFile) {
  using std::nullopt;
  struct Case {
    BundleType kind;
    const char* self;
    // nullopt means the variable is not set, which is kept apart from one that is set but empty.
    std::optional<std::string_view> appimage;
    const char* expected;
  };
  // Linux adds " (deleted)" to the path of a running program whose file was replaced, and that
  // suffix must not reach the new command. Package installs go to /usr/bin/pavoli-kids even when
  // started from /opt. An AppImage uses its variable only when it holds an absolute path, and
  // otherwise falls back to its own path.
  for (const Case& c : std::vector<Case>{
           // dpkg / rpm replaced the file this process runs from.
           {BundleType::deb, "/usr/bin/pavoli-kids (deleted)", nullopt, "/usr/bin/pavoli-kids"},
           {BundleType::rpm, "/usr/bin/pavoli-kids (deleted)", nullopt, "/usr/bin/pavoli-kids"},
           {BundleType::deb, "/opt/elsewhere/pavoli-kids", nullopt, "/usr/bin/pavoli-kids"},
           // An AppImage runs from its mounted image; the update replaced $APPIMAGE.
           {BundleType::appimage, "/tmp/.mount_pavoliX/usr/bin/pavoli-kids", "/home/kid/Pavoli.AppImage",
            "/home/kid/Pavoli.AppImage"},
           {BundleType::appimage, "/tmp/.mount_pavoliX/usr/bin/pavoli-kids", "", "/tmp/.mount_pavoliX/usr/bin/pavoli-kids"},
           {BundleType::appimage, "/tmp/.mount_pavoliX/usr/bin/pavoli-kids", "relative.AppImage",
            "/tmp/.mount_pavoliX/usr/bin/pavoli-kids"},
           // A build folder: the same file, and $APPIMAGE means nothing there.
           {BundleType::none, "/work/build/pavoli-kids", "/home/kid/Pavoli.AppImage", "/work/build/pavoli-kids"},
           {BundleType::none, "/work/build/pavoli-kids (deleted)", nullopt, "/work/build/pavoli-kids"},
       })
    EXPECT_EQ(relaunch_executable(c.kind, c.self, c.appimage), c.expected) << c.self;
}

} // namespace
