// The document store's public surface in one include: the client and its references, reads,
// single-document writes, snapshots and decoding, queries and their iterators, the bulk writer,
// field paths and the markers.
#pragma once

#include "libs/docstore/bulk_writer.h"
#include "libs/docstore/client.h"
#include "libs/docstore/collection_ref.h"
#include "libs/docstore/document_ref.h"
#include "libs/docstore/fieldpath.h"
#include "libs/docstore/iterators.h"
#include "libs/docstore/markers.h"
#include "libs/docstore/query.h"
#include "libs/docstore/snapshot.h"
#include "libs/docstore/write_options.h"
