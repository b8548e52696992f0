/*
 * Turns stored rows into the JSON bodies of the API. Each builder copies fields into a fresh
 * object, and collectionDetailJson nests the results of the collection and episode builders. URLs
 * pass through expandUrl on the way out, so the rows keep a marker instead of a host name.
 */
#include "api/records.h"

namespace fs {

std::string expandUrl(const std::string& stored, const std::string& mediaBaseUrl) {
  static const std::string marker = "{media}";
  // rfind with position 0 can match just at the start, so a marker further inside the text stays
  // as it is. No slash is added: "{media}/a.png" becomes the base URL followed by "/a.png".
  if (stored.rfind(marker, 0) == 0) return mediaBaseUrl + stored.substr(marker.size());
  return stored;
}

nlohmann::json familyJson(const Family& f) {
  const auto& s = f.settings;
  return {
      {"id", f.id},
      {"nickname", s.nickname},
      {"dailyPlayMinutes", s.dailyPlayMinutes},
      {"screenDistanceEnabled", s.screenDistanceEnabled},
      {"screenDistanceApp", s.screenDistanceApp},
      {"screenDistancePad", s.screenDistancePad},
      {"screenDistancePc", s.screenDistancePc},
      {"snapshotEnabled", s.snapshotEnabled},
      {"snapshotMaxPerEvent", s.snapshotMaxPerEvent},
  };
}

nlohmann::json collectionJson(const Collection& c, const std::string& mediaBaseUrl) {
  nlohmann::json j = {
      {"id", c.id},
      {"slug", c.slug},
      {"title", c.title},
      {"type", c.type},
      {"coverUrl", expandUrl(c.coverUrl, mediaBaseUrl)},
      {"episodeCount", c.episodeCount},
  };
  // An unset age limit leaves its key out rather than sending null.
  if (c.ageMin) j["ageMin"] = *c.ageMin;
  if (c.ageMax) j["ageMax"] = *c.ageMax;
  return j;
}

nlohmann::json episodeJson(const Episode& e, const std::string& mediaBaseUrl) {
  nlohmann::json j = {
      {"id", e.id},
      {"title", e.title},
      {"episodeNumber", e.episodeNumber},
      {"mediaType", e.mediaType},
  };
  // An empty text counts as no URL here and drops the key, whereas collectionJson sends coverUrl
  // even when it is empty.
  if (!e.coverUrl.empty()) j["coverUrl"] = expandUrl(e.coverUrl, mediaBaseUrl);
  if (!e.resourceUrl.empty()) j["resourceUrl"] = expandUrl(e.resourceUrl, mediaBaseUrl);
  if (e.duration) j["duration"] = *e.duration;
  return j;
}

nlohmann::json collectionDetailJson(const Collection& c, const std::vector<Episode>& episodes,
                                    const std::string& mediaBaseUrl) {
  nlohmann::json j = collectionJson(c, mediaBaseUrl);
  // Set before the loop so that a collection without episodes answers with [] instead of lacking
  // the key.
  j["episodes"] = nlohmann::json::array();
  for (const auto& e : episodes) j["episodes"].push_back(episodeJson(e, mediaBaseUrl));
  return j;
}

nlohmann::json errorJson(const std::string& statusMessage, const std::string& message) {
  return {{"statusMessage", statusMessage}, {"message", message}};
}

} // namespace fs
