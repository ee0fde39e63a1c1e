// The message vocabulary that the document store shares with its back end: values, documents,
// writes, structured queries, requests and responses, enumerations, response streams, status
// errors and the end-of-stream and end-of-iteration sentinels. Include this header for all of it.
//
// Thread safety: see the individual headers; records are plain data without locks.
#pragma once

#include "libs/docstore/docstoredata/document.h"
#include "libs/docstore/docstoredata/enums.h"
#include "libs/docstore/docstoredata/errors.h"
#include "libs/docstore/docstoredata/query.h"
#include "libs/docstore/docstoredata/requests.h"
#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/docstoredata/value.h"
