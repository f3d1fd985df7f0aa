#pragma once
// The API document (Swagger 2.0) and its browsing page. The page is self-contained: it carries
// the document inline and renders it with a few lines of script, with nothing fetched.
#include <string>

#include <nlohmann/json.hpp>

namespace orvel::api {

// The document, keys in a stable order.
const nlohmann::ordered_json& SwaggerDoc();
std::string SwaggerJSON();
std::string SwaggerYAML();
std::string SwaggerPage();

// Converts a JSON value to block-style YAML; strings that would read back as another type
// are quoted.
std::string JsonToYaml(const nlohmann::ordered_json& value);

}  // namespace orvel::api
