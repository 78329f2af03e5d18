#pragma once

#include <nlohmann/json_fwd.hpp>

#include "models/models_fwd.h"

// The records whose JSON keys a reply lists in a fixed order: written into nlohmann::ordered_json
// with the keys in the record's field order, where nlohmann::json would sort them. Include this
// where such a reply is built; everything else stays in nlohmann::json.
namespace dravo::models {

void to_json(nlohmann::ordered_json& j, const LLmMetrics& r);
void to_json(nlohmann::ordered_json& j, const LLmModelPrice& r);
void to_json(nlohmann::ordered_json& j, const LLmModels& r);
void to_json(nlohmann::ordered_json& j, const LLmProviders& r);
void to_json(nlohmann::ordered_json& j, const LLmAssistant& r);
void to_json(nlohmann::ordered_json& j, const LLmAgent& r);
void to_json(nlohmann::ordered_json& j, const PolyOption& r);
void to_json(nlohmann::ordered_json& j, const Ploy& r);
void to_json(nlohmann::ordered_json& j, const Expired& r);
void to_json(nlohmann::ordered_json& j, const Drive& r);

}  // namespace dravo::models
