// The database value types in one include: Value with List and Map, the graph entities, points,
// temporal values, vectors and placeholders. See value.h for the model.
#pragma once

#include "orvane/dbtype/datetime.h"
#include "orvane/dbtype/graph.h"
#include "orvane/dbtype/placeholder.h"
#include "orvane/dbtype/spatial.h"
#include "orvane/dbtype/temporal.h"
#include "orvane/dbtype/value.h"
#include "orvane/dbtype/vector.h"
