/*
 * Builds the BoltAgent from the client version, uname's system name and machine, and the
 * __cplusplus value.
 */
#include "orvane/internal/boltagent/boltagent.h"

#include <sys/utsname.h>

#include "orvane/config/config.h"

namespace orvane::boltagent {
namespace {

std::string PlatformText() {
  struct utsname u;
  // A failing uname still gives the two-part platform form.
  if (uname(&u) != 0) return "unknown; unknown";
  return std::string(u.sysname) + "; " + u.machine;
}

}  // namespace

BoltAgent New() {
  // Built once on the first call and never freed.
  static const std::string* const kPlatform = new std::string(PlatformText());
  static const std::string* const kLanguage = new std::string("C++/" + std::to_string(__cplusplus));
  return BoltAgent(std::string("orvane-client/") + config::kClientVersion, *kPlatform, *kLanguage);
}

}  // namespace orvane::boltagent
