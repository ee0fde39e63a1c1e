// Point2D and Point3D: points in a coordinate reference system named by SpatialRefId.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::dbtype {

struct Point2D {
  double X = 0;
  double Y = 0;
  uint32_t SpatialRefId = 0;

  // "Point{SpatialRefId=4326, X=1.000000, Y=2.000000}".
  std::string String() const;
  friend bool operator==(const Point2D&, const Point2D&) = default;
};

struct Point3D {
  double X = 0;
  double Y = 0;
  double Z = 0;
  uint32_t SpatialRefId = 0;

  // "Point{SpatialRefId=4979, X=1.000000, Y=2.000000, Z=3.000000}".
  std::string String() const;
  friend bool operator==(const Point3D&, const Point3D&) = default;
};

}  // namespace orvane::dbtype
