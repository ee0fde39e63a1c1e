// ListenLocal: a listening local (unix) socket at a path, for the Bolt listener's bolt+unix
// clients. A socket file left at the path by an earlier run is replaced; any other kind of file
// there is an error, never removed.
//
// Thread safety: a plain function.
#pragma once

#include <string>

#include "libs/base/result.h"

namespace graphd::server {

// The listening descriptor.
base::Result<int> ListenLocal(const std::string& path);

}  // namespace graphd::server
