// BoltAgent: the client's description of itself that HELLO carries under "bolt_agent" (product
// and version, operating system and architecture, language runtime and its version).
//
// New builds a fresh value on every call; the platform and language texts are taken once per
// process. Any thread.
#pragma once

#include <string>

namespace orvane::boltagent {

class BoltAgent {
 public:
  BoltAgent(std::string product, std::string platform, std::string language)
      : product_(std::move(product)),
        platform_(std::move(platform)),
        language_(std::move(language)) {}

  // "orvane-client/6.0.0".
  const std::string& Product() const { return product_; }
  // The operating system's name, "; ", the processor architecture: "Linux; x86_64".
  const std::string& Platform() const { return platform_; }
  // The runtime's name, "/", its version: "C++/202002".
  const std::string& Language() const { return language_; }

 private:
  std::string product_;
  std::string platform_;
  std::string language_;
};

BoltAgent New();

}  // namespace orvane::boltagent
