// splitAll: a text cut at every occurrence of a separator, empty pieces included ("a//b" gives
// "a", "", "b"; "" gives one empty piece). Paths, property keys and version texts are cut so.
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvaneclient {

inline std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace orvaneclient
