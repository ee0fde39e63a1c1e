#include "orvane/dbtype/spatial.h"

#include <cmath>
#include <cstdio>

namespace orvane::dbtype {

namespace {

// A coordinate in fixed notation with six digits after the point; non-finite values print as
// "NaN", "+Inf" and "-Inf".
std::string Coordinate(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the widest finite double in %f is 309 digits and seven more characters
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n);
}

}  // namespace

std::string Point2D::String() const {
  return "Point{SpatialRefId=" + std::to_string(SpatialRefId) + ", X=" + Coordinate(X) +
         ", Y=" + Coordinate(Y) + "}";
}

std::string Point3D::String() const {
  return "Point{SpatialRefId=" + std::to_string(SpatialRefId) + ", X=" + Coordinate(X) +
         ", Y=" + Coordinate(Y) + ", Z=" + Coordinate(Z) + "}";
}

}  // namespace orvane::dbtype
