// Records and fixtures shared by the document store's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/docstore/client.h"
#include "libs/docstore/docstoretest/memory_backend.h"
#include "libs/fields/record.h"

namespace docstore {

// A resource as the storage API stores it: plain fields and two server-stamped times.
struct App {
  std::string title = {};
  std::string description = {};
  int64_t n = 0;
  docstoredata::Timestamp create_time{};
  docstoredata::Timestamp update_time{};
};
BOOST_DESCRIBE_STRUCT(App, (), (title, description, n, create_time, update_time))
KIV_FIELD_TAGS(App, R"(docstore:"title")", R"(docstore:"description,omitempty")", R"(docstore:"n")",
               R"(docstore:"create_time,serverTimestamp")",
               R"(docstore:"update_time,serverTimestamp")")

// A record whose only fields are server-stamped times.
struct Stamps {
  docstoredata::Timestamp create_time{};
  docstoredata::Timestamp update_time{};
};
BOOST_DESCRIBE_STRUCT(Stamps, (), (create_time, update_time))
KIV_FIELD_TAGS(Stamps, R"(docstore:"create_time,serverTimestamp")",
               R"(docstore:"update_time,serverTimestamp")")

// A record the encoder refuses (64-bit unsigned integers cannot be stored).
struct Unstorable {
  uint64_t big = 1;
};
BOOST_DESCRIBE_STRUCT(Unstorable, (), (big))
KIV_FIELD_TAGS(Unstorable, R"(docstore:"big")")

// A client of store s1 on a fresh in-memory back end.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    backend_ = std::make_shared<docstoretest::MemoryBackend>("s1");
    client_ = Client(backend_);
  }

  std::shared_ptr<docstoretest::MemoryBackend> backend_;
  Client client_;
  base::Context ctx_;
};

}  // namespace docstore
