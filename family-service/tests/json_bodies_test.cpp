/*
 * Pins down how request bodies are turned into typed values. Text first goes through
 * parseJsonObject, and its result, dereferenced unchecked here, feeds readSnapshotReport or
 * readActivity. Those two return either a body or an error text, so each test looks at body first
 * and at error when it is absent.
 */
#include "api/json_bodies.h"

#include <gtest/gtest.h>

using namespace fs;

TEST(JsonBodies, ObjectsOnly) {
  EXPECT_TRUE(parseJsonObject(R"({"a":1})"));
  // Three of these are valid JSON that is not an object, and one holds a byte that is not valid
  // UTF-8.
  for (const char* bad : {"", "[]", "1", "\"x\"", "{", "{\"a\":\"\xff\"}", "null"}) EXPECT_FALSE(parseJsonObject(bad)) << bad;
}

TEST(JsonBodies, SnapshotReportsAndActivities) {
  const std::string good = R"({"key":"snapshots/1/d/x.jpg","kind":"remind","distanceCm":35.5,"deviceClass":"pc"})";
  auto ok = readSnapshotReport(*parseJsonObject(good));
  ASSERT_TRUE(ok.body) << ok.error;
  EXPECT_EQ(ok.body->key, "snapshots/1/d/x.jpg");
  EXPECT_EQ(ok.body->distanceCm, 35.5);

  const struct {
    const char* body;
    const char* error;
  } reports[] = {
      {R"({"kind":"remind","distanceCm":1,"deviceClass":"pc"})", "缺少 key"},
      {R"({"key":7,"kind":"remind","distanceCm":1,"deviceClass":"pc"})", "缺少 key"},
      {R"({"key":"k","kind":"nap","distanceCm":1,"deviceClass":"pc"})", "kind 应为 \"remind\" 或 \"pause\""},
      {R"({"key":"k","kind":"pause","distanceCm":"1","deviceClass":"pc"})", "distanceCm 应为 0 到 10000 之间的数字"},
      {R"({"key":"k","kind":"pause","distanceCm":10001,"deviceClass":"pc"})", "distanceCm 应为 0 到 10000 之间的数字"},
      {R"({"key":"k","kind":"pause","distanceCm":-1,"deviceClass":"pc"})", "distanceCm 应为 0 到 10000 之间的数字"},
      {R"({"key":"k","kind":"pause","distanceCm":1,"deviceClass":"tv"})", "deviceClass 应为 \"app\"、\"pad\" 或 \"pc\""},
  };
  // Each case spoils a single field, so the error can only come from that field. The distance
  // limit is inclusive at the top: 10001 is refused with the text naming 0 to 10000.
  for (const auto& c : reports) {
    auto r = readSnapshotReport(*parseJsonObject(c.body));
    EXPECT_FALSE(r.body) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }

  // 4.0 counts as a whole number and becomes 4, while 1.5 further down is refused.
  auto activity = readActivity(*parseJsonObject(R"({"action":"play","collectionId":3,"episodeId":4.0})"));
  ASSERT_TRUE(activity.body) << activity.error;
  EXPECT_EQ(activity.body->collectionId, 3);
  EXPECT_EQ(activity.body->episodeId, 4);
  // A null id reads as an absent one and the action is still accepted.
  EXPECT_FALSE(readActivity(*parseJsonObject(R"({"action":"exit","collectionId":null})")).body->collectionId);
  // 1e300 has no fraction but does not fit a 64-bit integer, so a range check must come before the
  // conversion.
  for (const char* bad : {R"({"action":"fly"})", R"({"action":7})", R"({"action":"play","collectionId":-1})",
                          R"({"action":"play","episodeId":1.5})", R"({"action":"play","episodeId":1e300})",
                          R"({"action":"play","episodeId":"4"})"})
    EXPECT_FALSE(readActivity(*parseJsonObject(bad)).body) << bad;
}

TEST(JsonBodies, ABookClosedCarriesItsPagesAndSeconds) {
  auto read = readActivity(*parseJsonObject(R"({"action":"read","collectionId":3,"episodeId":4,"pagesTurned":12,"seconds":300.0})"));
  ASSERT_TRUE(read.body) << read.error;
  EXPECT_EQ(read.body->pagesTurned, 12);
  EXPECT_EQ(read.body->seconds, 300);
  // Zero is a real value here, distinct from a missing one.
  EXPECT_TRUE(readActivity(*parseJsonObject(R"({"action":"read","pagesTurned":0,"seconds":0})")).body);
  // Other actions keep no numbers.
  EXPECT_FALSE(readActivity(*parseJsonObject(R"({"action":"play","pagesTurned":3,"seconds":9})")).body->seconds);
  // A read needs both numbers, whole and not negative. Null is refused here, unlike a null
  // collectionId, and 86401 is one second more than a day.
  for (const char* bad : {R"({"action":"read"})", R"({"action":"read","pagesTurned":1})", R"({"action":"read","seconds":1})",
                          R"({"action":"read","pagesTurned":-1,"seconds":1})", R"({"action":"read","pagesTurned":1,"seconds":2.5})",
                          R"({"action":"read","pagesTurned":"1","seconds":1})", R"({"action":"read","pagesTurned":1,"seconds":86401})",
                          R"({"action":"read","pagesTurned":1e300,"seconds":1})", R"({"action":"read","pagesTurned":1,"seconds":null})"})
    EXPECT_FALSE(readActivity(*parseJsonObject(bad)).body) << bad;
}
