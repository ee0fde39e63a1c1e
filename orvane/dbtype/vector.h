// Vector<E>: a database vector of one of six element kinds (64- and 32-bit floats, 8-, 16-, 32- and
// 64-bit signed integers).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane::dbtype {

template <typename E>
struct Vector {
  static_assert(std::is_same_v<E, double> || std::is_same_v<E, float> ||
                    std::is_same_v<E, int8_t> || std::is_same_v<E, int16_t> ||
                    std::is_same_v<E, int32_t> || std::is_same_v<E, int64_t>,
                "unsupported vector element type");
  std::vector<E> Elems;

  // "vector([1.0, 2.5, Infinity], 3, FLOAT NOT NULL)".
  std::string String() const;
  friend bool operator==(const Vector&, const Vector&) = default;
};

extern template struct Vector<double>;
extern template struct Vector<float>;
extern template struct Vector<int8_t>;
extern template struct Vector<int16_t>;
extern template struct Vector<int32_t>;
extern template struct Vector<int64_t>;

// The text of a floating-point vector element at the precision of float (32 bits) or double:
// "Infinity", "-Infinity", "NaN", "2.0", "0.1", "1e-07", "1.2345675e+06".
std::string FormatVectorFloat(double f, int bits);

}  // namespace orvane::dbtype
