// The JSON records the kids' API answers with (Family, Collection,
// CollectionDetail, Episode), built from stored rows.
#pragma once

#include "store/store.h"

#include <nlohmann/json.hpp>

#include <string>

namespace fs {

// Stored URLs may begin with "{media}", which stands for the media file
// host; anything else is handed out as stored ("/..." is a path on this service).
std::string expandUrl(const std::string& stored, const std::string& mediaBaseUrl);

nlohmann::json familyJson(const Family& f);
nlohmann::json collectionJson(const Collection& c, const std::string& mediaBaseUrl);
nlohmann::json episodeJson(const Episode& e, const std::string& mediaBaseUrl);
nlohmann::json collectionDetailJson(const Collection& c, const std::vector<Episode>& episodes,
                                    const std::string& mediaBaseUrl);

// {statusMessage, message}
nlohmann::json errorJson(const std::string& statusMessage, const std::string& message);

} // namespace fs
